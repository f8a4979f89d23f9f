#pragma once
// Where the program's folders are on this platform.

#include <filesystem>
#include <string>
#include <string_view>

namespace pixorant::platform {

// The default data folders are written for drive D ("D:\Pixorant\..."), which never
// exists here: such a path moves under the user's local application-data folder
// ("<XDG data home>/Pixorant/..."), joined with '/'. Other paths come back unchanged.
std::string default_data_folder(std::string_view windows_default);

// The folder of the running executable.
std::filesystem::path installation_dir();
// Makes the installation folder the current folder, so that every relative path of
// the program (settings file, models, logs, converter) is taken from there.
bool enter_installation_dir();

}  // namespace pixorant::platform
