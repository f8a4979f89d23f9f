#pragma once
#include <filesystem>
#include <string>

namespace pixorant {

// The user's local application-data folder for this program: $XDG_DATA_HOME/Pixorant,
// else ~/.local/share/Pixorant (the counterpart of %LOCALAPPDATA%\Pixorant).
std::filesystem::path local_app_data_dir();

// The user's local application-data root without the program's folder
// ($XDG_DATA_HOME or ~/.local/share): the counterpart of "<home>\AppData\Local".
std::filesystem::path local_app_data_root();

// A path's text with '/' separators (what the program stores and compares).
std::string generic_text(const std::filesystem::path& p);

}  // namespace pixorant
