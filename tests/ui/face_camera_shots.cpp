// Pictures of the face tool in the middle of a run and of the camera window showing
// a test frame, for a look by eye; not a test. Run under a display (e.g. Xvfb).

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "pixorant_resources.h"
#include "ui/shot_support.h"
#include "ui/dialogs/camera_window.h"
#include "ui/dialogs/face_detect_window.h"

using namespace pixorant;

namespace {

// Opens the face tool and the camera window on made-up input and saves one picture of each.
// Classes passed in through the windows' seams take the place of the detector and the camera: one
// answers yes after 200 ms, the other draws the same frame on every read. main builds the folders
// and input pictures, starts a run and saves it midway, then does the camera, and returns 0 if
// both pictures were saved, 1 if not and 2 without a folder for them.
class SlowFinder : public FaceFinder {
 public:
  std::optional<bool> has_face(const cv::Mat&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return true;
  }
};

class StillSource : public FrameSource {
 public:
  bool open(int) override { return true; }
  bool read(cv::Mat& frame) override {
    // A row is 642 x 3 = 1926 bytes, not a multiple of 4, so code that takes rows as padded to 4
    // bytes would show a slanted picture.
    frame = cv::Mat(480, 642, CV_8UC3, cv::Scalar(60, 90, 30));
    cv::circle(frame, {321, 240}, 120, cv::Scalar(0, 0, 230), cv::FILLED);
    cv::putText(frame, "test frame", {200, 420}, cv::FONT_HERSHEY_SIMPLEX, 1.4, cv::Scalar(255, 255, 255), 3);
    return true;
  }
  void release() override {}
};

// Keeps events flowing while it waits; a plain sleep would stop the windows from repainting and
// from receiving queued signals.
void wait_ms(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  init_resources();
  const auto folder = uitest::shot_folder(argc, argv, "face_camera_shots");
  if (!folder) return 2;
  QTemporaryDir work;
  const std::filesystem::path in = std::filesystem::path(work.path().toStdString()) / "相册";
  const std::filesystem::path out = std::filesystem::path(work.path().toStdString()) / "人脸";
  std::filesystem::create_directories(in);
  std::filesystem::create_directories(out);
  for (int i = 0; i < 10; ++i)
    cv::imwrite((in / ("IMG_20" + std::to_string(i) + ".jpg")).string(), cv::Mat(32, 32, CV_8UC3, cv::Scalar(0, 0, 255)));

  FaceDetectWindow::Seams seams;
  seams.finder = [](std::string*) { return std::make_unique<SlowFinder>(); };
  seams.model_is_default = [] { return false; };
  FaceDetectWindow face(nullptr, seams);
  face.input_lineEdit->setText(QString::fromStdString(in.string()));
  face.output_lineEdit->setText(QString::fromStdString(out.string()));
  face.copy_radio->setChecked(true);
  face.show();
  face.start_rec();
  // Ten pictures at 200 ms each take at least 2 s, so after 1.1 s the run is about halfway.
  wait_ms(1100);
  bool ok = uitest::save_shot(face, *folder, "face_tool_running");

  CameraWindow::Seams camera_seams;
  camera_seams.source = [] { return std::make_unique<StillSource>(); };
  camera_seams.temp_folder = work.path();
  CameraWindow camera(nullptr, camera_seams);
  camera.show();
  camera.open_camera();
  wait_ms(300);
  // save_shot stands before &&, so the camera picture is saved even when the face picture failed.
  ok = uitest::save_shot(camera, *folder, "camera_test_frame") && ok;
  face.close();
  // The face run goes on after its window is closed; this lets it finish before the temporary
  // folder is removed.
  wait_ms(2500);
  return ok ? 0 : 1;
}
