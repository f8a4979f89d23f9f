// Entry of the Lumivane program.
#include "app/program.h"
#include "jobs/child_roles.h"
#include "platform/data_folders.h"

int main(int argc, char** argv) {
  // Every relative path of the program (models, keys, converter, logs, settings file)
  // is taken from the installation folder, in the window and in its job processes.
  pixorant::platform::enter_installation_dir();
  // A job process (a scan, an index rebuild) is this executable with a role argument;
  // it has no window, so none of the window's start runs there.
  if (auto code = pixorant::run_child_role(argc, argv)) return *code;
  // The window's real operations are installed by run_program (src/app/program.cpp).
  return pixorant::run_program(argc, argv, pixorant::platform::installation_dir());
}
