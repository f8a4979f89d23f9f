#include "app/program.h"

#include <iostream>
#include <system_error>

#include "app/engine_identity.h"
#include "core/logger.h"
#include "jobs/child_roles.h"
#include "jobs/job_program.h"
#include "ui/behaviours/gallery_page.h"
#include "ui/behaviours/search_controls.h"
#include "ui/behaviours/search_images.h"

namespace pixorant {

void install_program_functions(AppFunctions& f, ProgramSeams seams) {
  // The search from the window.
  install_search_functions(f);
  // The galleries page.
  install_gallery_page(f);
  // The search page's range and subject controls, the theme colours, the file-name search.
  install_search_controls(f);
  // Dialog openers and the version check.
  install_dialog_openers(f, std::move(seams.openers));
}

int run_program(int& argc, char** argv, const std::filesystem::path& installation, StartOptions options,
                ProgramSeams seams) {
  std::error_code ec;
  std::filesystem::current_path(installation, ec);
  if (ec) {
    std::cout << "An error occurred: cannot enter " << installation.string() << ": " << ec.message() << std::endl;
    return kExitStartFailed;
  }
  // A scan or an index build runs in a process of the same installation, whichever
  // executable started the window.
  std::string refused;
  set_child_program(job_program(installation, kProgramFileName, engine_identity(), &refused).string());
  // Said once a run, before the window's start has a logger of its own.
  if (!refused.empty()) {
    Logger logger;
    logger.get_logger().warning(refused);
  }
  install_program_functions(options.services.functions, std::move(seams));
  return start_program(argc, argv, std::move(options));
}

}  // namespace pixorant
