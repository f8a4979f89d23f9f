/*
 * Previews a camera in a label and saves single frames as JPEG files. open_camera takes a
 * FrameSource from the seams and starts a timer whose ticks run update_frame; the search button
 * and the space key run take_snapshot, which reads a frame of its own. They share source_: null
 * means no preview, and stop_camera returns to that state, so the camera can be opened again.
 */
#include "ui/dialogs/camera_window.h"

#include <uuid/uuid.h>

#include <QCloseEvent>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QShortcut>
#include <QTimer>

#include <exception>
#include <iostream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/logger.h"
#include "ui/dialogs/dialog_guard.h"
#include "settings/setting_change_value.h"

namespace pixorant {

QString snapshot_path(const QString& temp_folder) {
  uuid_t id;
  uuid_generate_time(id);
  QString hex;
  // Padded to two digits: byte 10 gives "0a", so the 16 bytes make 32 digits.
  for (unsigned char byte : id) hex += QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0'));
  return temp_folder + "/" + hex + ".jpg";
}

CameraWindow::CameraWindow(QWidget* parent, Seams seams) : QDialog(parent), seams_(std::move(seams)) {
  setupUi(this);
  setFixedSize(size());
  setWindowTitle(QStringLiteral("摄像头搜图"));
  temp_folder_ = seams_.temp_folder;
  if (temp_folder_.isEmpty()) {
    dialog_guarded("camera window settings", [&] {
      temp_folder_ = SettingChangeValueFactory::create_setting_change_value().get_value("temp_folder").toString();
    });
  }
  if (!seams_.source) seams_.source = [] { return camera_frame_source(); };
  connect(open_camera_button, &QPushButton::clicked, this, [this] { open_camera(); });
  connect(searc_button, &QPushButton::clicked, this, [this] { take_snapshot(); });
}

CameraWindow::~CameraWindow() {
  // For a window destroyed without a close event; after stop_camera source_ is already null.
  if (source_) source_->release();
}

void CameraWindow::open_camera() {
  dialog_guarded("camera open", [&] {
    if (source_) return;  // already previewing
    // Held locally until open succeeds, so a failed try leaves source_ null and the button can try
    // again.
    std::unique_ptr<FrameSource> source = seams_.source();
    if (!source || !source->open(0)) {
      label->setText(QStringLiteral("未检测到摄像头"));
      return;
    }
    source_ = std::move(source);
    opened_ = true;
    label->setText(QString());
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, [this] { update_frame(); });
    timer_->start(30);
    space_shortcut_ = new QShortcut(QKeySequence(Qt::Key_Space), this);
    connect(space_shortcut_, &QShortcut::activated, this, [this] { take_snapshot(); });
  });
}

void CameraWindow::update_frame() {
  dialog_guarded("camera frame", [&] {
    if (!source_) return;
    if (source_->failed()) {
      // The camera was opened in the background and did not open after all.
      stop_camera();
      label->setText(QStringLiteral("未检测到摄像头"));
      return;
    }
    cv::Mat frame;
    // The conversion below expects 8-bit BGR. A tick without such a frame leaves the last picture
    // standing.
    if (!source_->read(frame) || frame.empty() || frame.type() != CV_8UC3) return;
    cv::Mat rgb;
    cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
    // Bytes per line from the Mat: rows of odd widths are not packed to 4 bytes.
    const QImage image(rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step), QImage::Format_RGB888);
    // The QImage only borrows the bytes of `rgb`; fromImage makes the pixmap's own copy before the
    // Mat goes.
    const QPixmap pixmap = QPixmap::fromImage(image);
    label->setPixmap(pixmap.scaled(label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
  });
}

void CameraWindow::take_snapshot() {
  dialog_guarded("camera snapshot", [&] {
    if (!source_) return;
    cv::Mat frame;
    if (!source_->read(frame) || frame.empty()) return;
    QDir().mkpath(temp_folder_);
    const QString path = snapshot_path(temp_folder_);
    bool written = false;
    try {
      // imwrite reports failure by returning false or by throwing; `written` stays false in both
      // cases, and the label tells the user.
      written = cv::imwrite(path.toStdString(), frame);
    } catch (const cv::Exception& e) {
      app_log().error(std::string("camera snapshot: ") + e.what());
    }
    if (!written) {
      label->setText(QStringLiteral("截图保存失败"));
      return;
    }
    emit camera_search_image(QStringList{path});
    std::cout << "Snapshot saved!" << std::endl;
  });
}

void CameraWindow::stop_camera() {
  if (timer_) {
    timer_->stop();
    timer_->deleteLater();  // this may run inside the timer's own timeout
    timer_ = nullptr;
  }
  // The shortcut lives only as long as the preview; open_camera makes a new one each time it
  // succeeds.
  delete space_shortcut_;
  space_shortcut_ = nullptr;
  if (source_) {
    source_->release();
    source_.reset();
  }
}

void CameraWindow::closeEvent(QCloseEvent* event) {
  dialog_guarded("camera close", [&] {
    stop_camera();
    if (opened_) std::cout << "关闭摄像头" << std::endl;
    opened_ = false;
  });
  // Outside the guarded part, so the window closes even when stopping the camera failed.
  event->accept();
}

void CameraWindow::mousePressEvent(QMouseEvent* event) { drag_.press(*this, event); }
void CameraWindow::mouseMoveEvent(QMouseEvent* event) { drag_.move(*this, event); }
void CameraWindow::mouseReleaseEvent(QMouseEvent*) { drag_.release(); }

}  // namespace pixorant
