// --report: what the board holds at the end, as JSON, with the flash images beside it.
#pragma once

#include "sim/launcher/output_file.h"

#include <nlohmann/json.hpp>

#include <string>

namespace boardsim {

// The report, with each flash image beside it ("<report>.flash<n>.bin") when the report is a
// regular file; beside standard output or a FIFO an image has no place and is left out. Each
// image file is checked and written like the report itself, except that a name of boardsim's
// making is never written through a symbolic link: such a link is refused.
bool write_report(nlohmann::json report, OutputFile &out, std::string &error);

// Before the run: the refusal of a regular report beside which an image's name
// ("<report>.flash<n>.bin") is taken by a symbolic link, or "".
std::string check_report_images(const OutputFile &report);

} // namespace boardsim
