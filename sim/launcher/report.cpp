#include "report.h"

#include "summary.h"

#include <optional>

namespace boardsim {

using nlohmann::json;

bool write_report(json report, OutputFile &out, std::string &error) {
    for (auto &item : report["flash"].items()) {
        json &t = item.value();
        if (!t.contains("image_file")) {
            continue;
        }
        std::optional<OutputFile> image;
        if (out.kind() == OutputFile::Kind::regular) {
            std::string refusal;
            image =
                OutputFile::check("--report", out.path() + ".flash" + item.key() + ".bin", refusal);
        }
        if (!image || image->kind() != OutputFile::Kind::regular) {
            t.erase("image_file");
            continue;
        }
        std::string bytes;
        read_prefix(t["image_file"].get<std::string>(), t["image_size"].get<uint64_t>(), bytes);
        if (!image->write_all(bytes, error)) {
            return false;
        }
        t["image_file"] = image->path();
    }
    return out.write_all(report.dump(2) + "\n", error);
}

} // namespace boardsim
