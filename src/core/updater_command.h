#pragma once
// The command line by which Lumivane hands a verified update package to the updater,
// and which the updater checks before it touches anything. Both programs take these
// from here, so the two sides cannot drift apart.

#include <string_view>

namespace pixorant {

// The updater's executable file, in the installation folder.
inline constexpr std::string_view kUpdaterProgram = "updater";
// Argument 1: the updater's window title.
inline constexpr std::string_view kUpdaterTitle = "Pixorant 安装中...";
// Argument 3: the main program's executable file name, which the updater ends and
// starts again. The updater accepts no other name.
inline constexpr std::string_view kMainProgramName = "Lumivane";
// Argument 4: the launch code, 14 lower-case letters and digits, compared exactly.
inline constexpr std::string_view kUpdaterLaunchCode = "px7q2m9kd4w1ra";
// Downloaded packages live in this folder of the installation; argument 2 names a
// file inside it.
inline constexpr std::string_view kUpdateZipFolder = "update_zip_folder";

}  // namespace pixorant
