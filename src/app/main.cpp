// Entry of the Lumivane program.
#include <QApplication>
#include <QLabel>

#include "core/logger.h"
#include "core/settings.h"
#include "jobs/child_roles.h"
#include "jobs/job_process_setup.h"
#include "platform/data_folders.h"

int main(int argc, char** argv) {
  // Every relative path of the program (models, keys, converter, logs, settings file)
  // is taken from the installation folder, in the window and in its job processes.
  pixorant::platform::enter_installation_dir();
  // A job process (a scan, an index rebuild) is this executable with a role argument.
  if (auto code = pixorant::run_child_role(argc, argv)) return *code;
  pixorant::Settings::init_process();
  // Thumbnail paths follow the thumbnail folder of the settings store (read when a
  // path is first needed).
  pixorant::install_settings_thumbnail_folder();
  QApplication app(argc, argv);
  pixorant::Logger logger;
  logger.get_logger().info("Lumivane " + pixorant::Settings::instance().SOFT_VERSION() + " starting");
  QLabel label(QString::fromUtf8("Pixorant 以图搜图"));
  label.resize(480, 240);
  label.show();
  return app.exec();
}
