#pragma once
// What a job process takes over from the process that starts it: the settings file
// and the key file (as absolute paths, so that a child reads the same store and
// the same database key whatever its current folder), and the thumbnail folder,
// looked up in the child's own settings store.

#include <functional>
#include <string>
#include <vector>

namespace pixorant {

inline constexpr const char* kSettingsFileArg = "--settings-file=";
inline constexpr const char* kKeyFileArg = "--key-file=";

// The arguments for a job process started now. The default gives this process's
// settings file (building its settings store when there is none yet) and key file.
std::vector<std::string> job_process_arguments();
// Replaces how they are made (tests whose job processes use no settings store);
// an empty function restores the default.
void set_job_process_arguments_provider(std::function<std::vector<std::string>()> provider);

// In a job process: takes the two arguments from argv[2..] and makes the process's
// settings store on that file. Without them nothing changes (the store is then
// made on "Setting.ini" of the current folder at its first use). False with
// `error` when the settings store cannot be made.
bool apply_job_process_arguments(int argc, char** argv, std::string* error = nullptr);
// True once apply_job_process_arguments made the store on a settings file it was given.
bool job_settings_store_given();

// Makes thumbnail paths follow the "thumbnail_folder" of this process's cached
// settings (index builds delete the thumbnails of pictures that are gone).
void install_settings_thumbnail_folder();

}  // namespace pixorant
