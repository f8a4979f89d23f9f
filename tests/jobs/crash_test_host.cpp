// The job processes of the crash tests: the program's own roles (a real scan on the
// installation's models), with the crash switch of the tests.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "crash_switch.h"
#include "jobs/child_roles.h"

int main(int argc, char** argv) {
  jobs_test::install_crash_switch_from_environment();
  // Models, keys and the converter are found from the installation folder, as the
  // program finds them.
  if (const char* dir = std::getenv("PIXORANT_INSTALL_DIR")) {
    if (::chdir(dir) != 0) return 65;
  }
  pixorant::set_child_program(pixorant::ChildProcess::self_executable());
  if (auto code = pixorant::run_child_role(argc, argv)) return *code;
  std::fprintf(stderr, "crash_test_host: run with a role argument\n");
  return 64;
}
