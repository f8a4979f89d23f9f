// Entry of the job program: the window's scans, index builds and counts without the
// window. It links the engine alone, so that a job's start does not pay for loading
// and resolving the window's libraries.
#include "jobs/child_roles.h"
#include "platform/data_folders.h"

int main(int argc, char** argv) {
  // Relative paths (models, keys, logs, settings file) are taken from the
  // installation folder, as in the window's own process.
  pixorant::platform::enter_installation_dir();
  if (auto code = pixorant::run_child_role(argc, argv)) return *code;
  return pixorant::kChildExitBadStart;
}
