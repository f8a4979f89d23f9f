// Entry of the Lumivane program.
#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>
#include <QWidget>

#include <opencv2/core.hpp>

#include "core/logger.h"
#include "core/picture_state.h"
#include "core/settings.h"
#include "imaging/image_read_context.h"
#include "jobs/child_roles.h"
#include "jobs/job_process_setup.h"
#include "platform/close_software.h"
#include "platform/data_folders.h"
#include "pixorant_resources.h"

namespace {

// Previews and tiles read pictures the way scans do, so uncommon formats go through
// the converter there too.
QImage read_preview(const std::string& path, std::string* error) {
  pixorant::ImageOpenResult r = pixorant::open_rgb_image(path);
  if (!r.ok()) {
    if (error) *error = r.status.error;
    return {};
  }
  const cv::Mat& m = r.image;
  return QImage(m.data, m.cols, m.rows, static_cast<qsizetype>(m.step), QImage::Format_RGB888).copy();
}

}  // namespace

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
  pixorant::set_preview_reader(read_preview);
  QApplication app(argc, argv);
  // The updater ends the program with SIGTERM before it replaces its files.
  pixorant::platform::quit_on_sigterm();
  pixorant::init_resources();
  pixorant::Logger logger;
  logger.get_logger().info("Lumivane " + pixorant::Settings::instance().SOFT_VERSION() + " starting");

  // The main window comes with the window issues; until then a start page shows
  // that the engine is installed.
  QWidget start;
  start.setWindowTitle(QString::fromStdString(pixorant::Settings::description));
  start.setWindowIcon(QIcon(QStringLiteral(":/images/images/images/title_logo.png")));
  start.setStyleSheet(QStringLiteral("background-color: rgb(40, 44, 52); color: rgb(221, 221, 221);"));
  auto* layout = new QVBoxLayout(&start);
  auto* logo = new QLabel;
  logo->setPixmap(QPixmap(QStringLiteral(":/images/images/images/logo.png")));
  logo->setAlignment(Qt::AlignCenter);
  auto* title = new QLabel(QString::fromUtf8("Pixorant 以图搜图 ") +
                           QString::fromStdString(pixorant::Settings::instance().SOFT_VERSION()));
  title->setAlignment(Qt::AlignCenter);
  title->setStyleSheet(QStringLiteral("font-size: 18px;"));
  layout->addWidget(logo);
  layout->addWidget(title);
  start.resize(520, 360);
  start.show();
  return app.exec();
}
