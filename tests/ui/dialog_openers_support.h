#pragma once
// A main window whose dialog openers and version check are the real ones, with a test
// camera, a quick face-model check, recorded boxes and searches, and the update
// dialog's package folder in the test's own folder.

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_dialog_seams.h"
#include "support/temp_dir.h"
#include "ui/behaviours/dialog_openers.h"
#include "ui/shell/main_window.h"
#include "ui/window_test_support.h"
#include "update_dialogs_support.h"

namespace pixorant::uitest {

// Every read gives a small solid frame.
class SolidFrames : public FrameSource {
 public:
  bool open(int index) override { return index == 0; }
  bool read(cv::Mat& frame) override {
    frame = cv::Mat(48, 64, CV_8UC3, cv::Scalar(40, 160, 90));
    return true;
  }
  void release() override {}
};

struct HandedSearch {
  QStringList files;
  int position;
};

class OpenersWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    place.write_settings();
    build(OpenerSeams{});
  }
  void TearDown() override { window.reset(); }

  // A window whose openers have `seams` on top of the test's camera, face and update ones.
  void build(OpenerSeams seams) {
    window.reset();
    sink->boxes.clear();
    searches.clear();
    const QString temp = QString::fromStdString(place.path("data/temp_folder"));
    QDir().mkpath(temp);
    if (!seams.camera)
      seams.camera = [temp] {
        CameraWindow::Seams s;
        s.source = [] { return std::make_unique<SolidFrames>(); };
        s.temp_folder = temp;
        return s;
      };
    if (!seams.face)
      seams.face = [this] {
        FaceDetectWindow::Seams s;
        s.dialogs = dialogs;
        s.model_is_default = [] { return false; };
        return s;
      };
    if (!seams.dialogs) seams.dialogs = dialogs;
    if (!seams.update)
      seams.update = [this] {
        UpdateServices s;
        s.warn = update_warnings.sink();
        s.launcher = std::make_shared<RecordingLauncher>();
        s.install_folder = QString::fromStdString(install.str());
        return s;
      };
    AppFunctions base = AppFunctions::defaults();
    base.search_images = [this](WindowContext& w, const QStringList& files, int position) {
      searches.push_back({files, position});
      if (search_takes_files) w.all_files = files;
    };
    install_dialog_openers(base, seams);
    window = std::make_unique<MainWindow>(nullptr, idle_services(log, sink, base));
    window->setEnabled(true);
    // The openers that the tests call directly have the same seams as the table's.
    dialog_openers(*window, &seams);
  }
  DialogOpeners& openers() { return dialog_openers(*window); }

  Workplace place;
  testsupport::TempDir install{"install"};
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeDialogSeams> dialogs = std::make_shared<FakeDialogSeams>();
  Recorder update_warnings;
  std::vector<HandedSearch> searches;
  bool search_takes_files = true;  // the recorded search replaces all_files as a real one does
  std::unique_ptr<MainWindow> window;
};

}  // namespace pixorant::uitest
