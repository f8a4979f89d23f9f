// The updater with the crash switch of the tests: PIXORANT_CRASH_AT ends it with
// SIGKILL at a named step of its install, as a kill -9 or a power cut would.
#include "jobs/crash_switch.h"
#include "updater/entry.h"

int main(int argc, char** argv) {
  jobs_test::install_crash_switch_from_environment();
  return pixorant::updater::run_updater(argc, argv);
}
