// Entry of the Lumivane program.
#include "app/startup.h"
#include "jobs/child_roles.h"
#include "platform/data_folders.h"
#include "ui/behaviours/dialog_openers.h"
#include "ui/behaviours/gallery_page.h"
#include "ui/behaviours/search_controls.h"
#include "ui/behaviours/search_images.h"

int main(int argc, char** argv) {
  // Every relative path of the program (models, keys, converter, logs, settings file)
  // is taken from the installation folder, in the window and in its job processes.
  pixorant::platform::enter_installation_dir();
  // A job process (a scan, an index rebuild) is this executable with a role argument;
  // it has no window, so none of the window's start runs there.
  if (auto code = pixorant::run_child_role(argc, argv)) return *code;
  pixorant::StartOptions options;
  // The real operations of the window: the search and the galleries page.
  pixorant::install_search_functions(options.services.functions);
  pixorant::install_gallery_page(options.services.functions);
  // The search page's range and subject controls, the theme colours, the file-name search.
  pixorant::install_search_controls(options.services.functions);
  // Dialog openers and the version check.
  pixorant::install_dialog_openers(options.services.functions);
  return pixorant::start_program(argc, argv, std::move(options));
}
