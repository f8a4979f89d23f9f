#pragma once
// The window program as main() runs it: from an installation folder to the end of
// the event loop, with every real operation of the window installed. main() calls
// it once no job role applies; the end-to-end test calls it with a temporary
// installation and drives the window from StartOptions::run.

#include <filesystem>

#include "app/startup.h"
#include "ui/behaviours/dialog_openers.h"

namespace pixorant {

// The program's executable file name in an installation folder.
inline constexpr const char* kProgramFileName = "Lumivane";

// What the program's operations reach outside the process: the desktop's cameras,
// the version service, ... (the real ones when empty).
struct ProgramSeams {
  OpenerSeams openers;
};

// Puts the window's real operations (search, galleries page, ...) into `f`.
void install_program_functions(AppFunctions& f, ProgramSeams seams = {});

// Makes `installation` the current folder (models, keys, converter, settings file and
// logs are taken from there), starts job processes from its own Lumivane, installs
// the program's operations over `options`' table and runs start_program.
int run_program(int& argc, char** argv, const std::filesystem::path& installation, StartOptions options = {},
                ProgramSeams seams = {});

}  // namespace pixorant
