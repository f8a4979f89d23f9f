#pragma once
// The updater's run from its command line to its exit code: main() of the updater,
// and of the tests' updater that ends itself at a crash point.

namespace pixorant::updater {

int run_updater(int argc, char** argv);

}  // namespace pixorant::updater
