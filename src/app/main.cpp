// Entry of the Lumivane program.
#include <QApplication>
#include <QLabel>

#include "core/logger.h"
#include "core/settings.h"
#include "platform/data_folders.h"

int main(int argc, char** argv) {
  pixorant::platform::enter_installation_dir();
  pixorant::Settings::init_process();
  QApplication app(argc, argv);
  pixorant::Logger logger;
  logger.get_logger().info("Lumivane " + pixorant::Settings::instance().SOFT_VERSION() + " starting");
  QLabel label(QString::fromUtf8("Pixorant 以图搜图"));
  label.resize(480, 240);
  label.show();
  return app.exec();
}
