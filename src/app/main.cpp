// Entry of the Lumivane program.
#include <unistd.h>

#include <iostream>

#include "app/program.h"
#include "core/logger.h"
#include "jobs/child_roles.h"
#include "platform/data_folders.h"
#include "updater/install_journal.h"

int main(int argc, char** argv) {
  // Every relative path of the program (models, keys, converter, logs, settings file)
  // is taken from the installation folder, in the window and in its job processes.
  pixorant::platform::enter_installation_dir();
  // A job process (a scan, an index rebuild) is this executable with a role argument;
  // it has no window, so none of the window's start runs there.
  if (auto code = pixorant::run_child_role(argc, argv)) return *code;
  // An update that an updater left half-way (killed, a power cut) is rolled back
  // before anything of the program runs. This process may be the new version's
  // program file, so after a rollback the earlier one is started in its place.
  const std::filesystem::path installation = pixorant::platform::installation_dir();
  const auto recovered = pixorant::updater::recover_interrupted_install_at_start(installation);
  if (recovered.kind != pixorant::updater::Recovery::Kind::Nothing) {
    const std::string line = pixorant::updater::recovery_line(recovered);
    std::cout << line << std::endl;
    pixorant::Logger logger;
    logger.get_logger().warning(line);
    logger.get_logger().flush();
    if (recovered.kind == pixorant::updater::Recovery::Kind::RolledBack) {
      const std::string program = (installation / pixorant::kProgramFileName).string();
      ::execv(program.c_str(), argv);
      std::cout << "cannot start " << program << " again; this process goes on" << std::endl;
    }
  }
  // The window's real operations are installed by run_program (src/app/program.cpp).
  return pixorant::run_program(argc, argv, installation);
}
