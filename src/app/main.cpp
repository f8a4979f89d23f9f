// Entry of the Lumivane program.
#include "app/startup.h"
#include "jobs/child_roles.h"
#include "platform/data_folders.h"
#include "ui/behaviours/search_images.h"

int main(int argc, char** argv) {
  // Every relative path of the program (models, keys, converter, logs, settings file)
  // is taken from the installation folder, in the window and in its job processes.
  pixorant::platform::enter_installation_dir();
  // A job process (a scan, an index rebuild) is this executable with a role argument;
  // it has no window, so none of the window's start runs there.
  if (auto code = pixorant::run_child_role(argc, argv)) return *code;
  pixorant::StartOptions options;
  pixorant::install_search_functions(options.services.functions);
  return pixorant::start_program(argc, argv, std::move(options));
}
