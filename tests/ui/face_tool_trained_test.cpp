// The face tool's worker on a small folder of real photographs with the trained face
// detector installed as the program installs it: exactly the pictures that show a
// face are copied out, under their own names, and nothing fails.

#include <QCoreApplication>
#include <QPointer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "model_test_support.h"
#include "trained_face_model.h"
#include "ui/dialogs/face_detection_thread.h"

using namespace pixorant;
namespace fs = std::filesystem;

namespace {

using testsupport::read_file_bytes;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(FaceToolWithTheTrainedDetector, CopiesOutThePicturesThatShowAFace) {
  PIXORANT_NEED_SHIPPED_FACE_DETECTOR();
  const fs::path samples = PIXORANT_SAMPLE_PICTURES, opencv = PIXORANT_OPENCV_DOC_PICTURES,
                 matplotlib = PIXORANT_MATPLOTLIB_PICTURES;
  const fs::path opencv_data = "/usr/share/doc/opencv-doc/examples/data";
  for (const fs::path& p : {samples / "astronaut.png", opencv / "230501201_1.jpg", matplotlib / "grace_hopper.jpg",
                            opencv_data / "baboon.jpg"})
    if (!fs::exists(p))
      GTEST_SKIP() << "the photographs of python3-skimage, opencv-doc and python-matplotlib-data (scripts/setup "
                      "installs them) are not all there: "
                   << p << " is missing";

  testsupport::ModelFolder folder("face_tool_trained");
  folder.install(ModelKind::FaceDetector, testsupport::shipped_face_detector());
  const fs::path in = folder.path() / "in", out = folder.path() / "out";
  fs::create_directories(in / "more");
  fs::create_directories(out);
  // The astronaut's portrait as a camera frames it (4:3), beside portraits as the
  // packages ship them (square, tall), a still life, a landscape, a cat, a baboon's
  // face and a painting; some in a sub-folder.
  const cv::Mat astronaut = cv::imread((samples / "astronaut.png").string());
  ASSERT_TRUE(cv::imwrite((in / "portrait.jpg").string(), astronaut(cv::Rect(0, 0, 512, 384))));
  QStringList paths{QString::fromStdString((in / "portrait.jpg").string())};
  const std::set<std::string> faces{"portrait.jpg", "astronaut.png", "230501201_1.jpg", "grace_hopper.jpg",
                                    "227943776_1.jpg", "ab.jpg"};
  int n = 0;
  for (const fs::path& p : {samples / "astronaut.png", opencv / "230501201_1.jpg", samples / "coffee.png",
                            matplotlib / "grace_hopper.jpg", samples / "rocket.jpg", opencv / "227943776_1.jpg",
                            samples / "chelsea.png", opencv / "ab.jpg", opencv_data / "baboon.jpg",
                            opencv_data / "starry_night.jpg"}) {
    const fs::path to = (++n % 2 ? in : in / "more") / p.filename();
    fs::copy_file(p, to);
    paths << QString::fromStdString(to.string());
  }

  auto* worker = new FaceDetectionThread(paths, false, QString::fromStdString(out.string()),
                                         installed_face_finder(folder.path()));
  const QPointer<FaceDetectionThread> held(worker);
  worker->start();
  ASSERT_TRUE(worker->wait(120000));
  EXPECT_EQ(worker->failed_images(), 0);
  // The worker deletes itself once its end has reached this thread.
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(held.isNull());

  EXPECT_EQ(names_in(out), faces);
  EXPECT_EQ(read_file_bytes(out / "portrait.jpg"), read_file_bytes(in / "portrait.jpg"));
  EXPECT_EQ(read_file_bytes(out / "grace_hopper.jpg"), read_file_bytes(in / "more" / "grace_hopper.jpg"));
  // Copied, not moved: the input tree keeps all eleven pictures.
  int left = 0;
  for (const auto& e : fs::recursive_directory_iterator(in)) left += e.is_regular_file();
  EXPECT_EQ(left, 11);
}

}  // namespace
