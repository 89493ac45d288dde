/*
 * Writes the run's report, with flash images as separate files beside a report that is a regular
 * file. check_report_images() looks for symbolic links under names such images could take, and
 * write_report() repeats that test for each name it uses. Images are written before the report,
 * which then names their final paths.
 */
#include "sim/launcher/report.h"

#include "sim/core/json_text.h"
#include "sim/launcher/summary.h"

#include <dirent.h>
#include <optional>
#include <sys/stat.h>

namespace boardsim {

using nlohmann::json;

namespace {

// A name of boardsim's making (an image beside the report) is written where the name is, or
// not at all: a link there is somebody else's, and writing through it would write elsewhere.
std::string link_refusal(const std::string &side) {
    // lstat() looks at the link itself, so a dangling one is refused too. A name that does not
    // exist yet passes.
    struct stat st = {};
    if (lstat(side.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return "--report " + side +
               ": a symbolic link (boardsim names this file itself and writes through no link)";
    }
    return "";
}

} // namespace

std::string check_report_images(const OutputFile &report) {
    if (report.kind() != OutputFile::Kind::regular) {
        return "";
    }
    const std::string &path = report.path();
    const size_t slash = path.rfind('/');
    // For "/r.json" the slash is at 0, and the folder is "/" rather than an empty string.
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string prefix = path.substr(slash + 1) + ".flash";
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return ""; // the report's own check says what is wrong with its folder
    }
    std::string refusal;
    while (const dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        // For a report "r.json", "r.json.flash0.bin" goes on, while "r.json.flash.bin" is too
        // short to hold a number. The length test comes first and keeps the subtractions below
        // from wrapping.
        if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - 4, 4, ".bin") != 0) {
            continue;
        }
        const std::string number = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        // Only digits count: "r.json.flash1a.bin" is not a name made here, so a link there is left
        // alone.
        if (number.find_first_not_of("0123456789") == std::string::npos) {
            std::string side = folder;
            side += '/';
            side += name;
            refusal = link_refusal(side);
            if (!refusal.empty()) {
                break;
            }
        }
    }
    closedir(dir);
    return refusal;
}

// The report is taken by value because its image_file entries are changed or erased on the way
// out. A false return for an image comes before any of the report is written.
bool write_report(json report, OutputFile &out, std::string &error) {
    for (auto &item : report["flash"].items()) {
        json &t = item.value();
        if (!t.contains("image_file")) {
            continue;
        }
        std::optional<OutputFile> image;
        if (out.kind() == OutputFile::Kind::regular) {
            const std::string side = out.path() + ".flash" + item.key() + ".bin";
            error = link_refusal(side); // made during the run
            if (!error.empty()) {
                return false;
            }
            std::string refusal;
            image = OutputFile::check("--report", side, refusal);
        }
        if (!image || image->kind() != OutputFile::Kind::regular) {
            // No image goes beside a FIFO or standard output, or where the check refuses the name.
            // The entry is dropped so that the report does not name a file that was not written.
            t.erase("image_file");
            continue;
        }
        std::string bytes;
        // Until here image_file names the source of the bytes; it is replaced only after the copy
        // has been written.
        read_prefix(t["image_file"].get<std::string>(), t["image_size"].get<uint64_t>(), bytes);
        if (!image->write_all(bytes, error)) {
            return false;
        }
        t["image_file"] = image->path();
    }
    return out.write_all(json_text(report, 2) + "\n", error);
}

} // namespace boardsim
