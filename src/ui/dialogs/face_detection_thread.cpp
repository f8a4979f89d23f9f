/*
 * Works through the picture list in order on the worker thread: run() first has the maker build a
 * finder, then passes each path to handle(), which reads, examines and places the file. Results
 * leave through the two signals, while the owner's thread shares only the atomic stop flag and
 * failure count with the loop. A stop request takes effect between pictures, so a copy or move
 * that has begun is finished first. Destruction asks for that stop and waits, because run() uses
 * the object's members until it returns.
 */
#include "ui/dialogs/face_detection_thread.h"

#include <QCoreApplication>

#include <cerrno>
#include <exception>
#include <iostream>

#include "core/file_ops.h"
#include "core/logger.h"
#include "core/settings.h"
#include "imaging/image_read_context.h"
#include "models/detection.h"

namespace pixorant {

namespace {

class InstalledFaceFinder : public FaceFinder {
 public:
  explicit InstalledFaceFinder(std::unique_ptr<FaceDetection> det) : det_(std::move(det)) {}
  std::optional<bool> has_face(const cv::Mat& rgb) override {
    const FrontBoxes found = det_->predict(rgb);
    // An unset box text is the front's sign of a failed detection, not of no face.
    if (!found.coord) return std::nullopt;
    return !found.boxes.empty();
  }

 private:
  std::unique_ptr<FaceDetection> det_;
};

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace

FaceFinderMaker installed_face_finder(const std::filesystem::path& folder) {
  return [folder](std::string* error) -> std::unique_ptr<FaceFinder> {
    // The model name is read when the maker is called, not when it is made, so the setting in
    // force at the start of the run counts; folder is captured by value for the same reason of
    // timing.
    const std::string name = Settings::instance().FACE_DET_MODEL();
    auto det = FaceDetection::create(folder.empty() ? name : (folder / name).string(), error, 1);
    if (!det) return nullptr;
    return std::make_unique<InstalledFaceFinder>(std::move(det));
  };
}

int face_progress(int done, int total) {
  // An empty total answers 0 instead of dividing by zero. With done equal to total the quotient is
  // exactly 1, so the last picture reports 100.
  if (total <= 0) return 0;
  return static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

int place_under_free_name(const std::filesystem::path& folder, const std::string& name,
                          const std::function<int(const std::filesystem::path&)>& place,
                          std::filesystem::path* placed) {
  const std::filesystem::path as_path(name);
  const std::string stem = as_path.stem().string();
  const std::string ext = as_path.extension().string();
  // Whether a name is free is learnt only from place() itself, so no gap opens between a check and
  // the write. For "a.tar.gz" the tries are "a.tar.gz", "a.tar(1).gz", "a.tar(2).gz", since stem()
  // cuts at the last dot only.
  for (long n = 0;; ++n) {
    const std::filesystem::path dst = folder / (n == 0 ? name : stem + "(" + std::to_string(n) + ")" + ext);
    const int code = place(dst);
    // Any answer but EEXIST, success or another error, ends the search; the bound on n keeps a
    // place() that answers EEXIST for ever from looping without end.
    if (code != EEXIST || n >= 1000000) {
      if (code == 0 && placed) *placed = dst;
      return code;
    }
  }
}

FaceDetectionThread::FaceDetectionThread(QStringList image_paths, bool move_files, QString output_folder,
                                         FaceFinderMaker maker)
    : QThread(nullptr),
      image_paths_(std::move(image_paths)),
      move_files_(move_files),
      output_folder_(std::move(output_folder)),
      maker_(std::move(maker)) {
  // The deletion is carried out by the event loop of the thread that created this object, so the
  // object must be on the heap and its owner must not delete it a second time.
  connect(this, &QThread::finished, this, &QObject::deleteLater);
  if (auto* app = QCoreApplication::instance()) {
    // Blocks the quit until the picture in hand is done, so that the application is not torn down
    // under a running thread.
    connect(app, &QCoreApplication::aboutToQuit, this, [this] {
      request_stop();
      wait();
    });
  }
}

FaceDetectionThread::~FaceDetectionThread() {
  request_stop();
  wait();
}

FaceDetectionThread::Outcome FaceDetectionThread::handle(FaceFinder& finder, const QString& path) {
  const std::string p = path.toStdString();
  std::optional<bool> face;
  {
    // The inner scope ends the reader before the file is copied or moved.
    ImageReadContext reader(p);
    if (!reader.enter()) {
      app_log().error("face tool: cannot read " + p + ": " + reader.error());
      return Outcome::Failed;
    }
    face = finder.has_face(reader.image());
  }
  if (!face) {
    app_log().error("face tool: face detection failed on " + p);
    return Outcome::Failed;
  }
  if (!*face) return Outcome::NoFace;

  const std::filesystem::path src(p);
  std::string error;
  const int code = place_under_free_name(
      std::filesystem::path(output_folder_.toStdString()), src.filename().string(),
      [&](const std::filesystem::path& dst) {
        const file_ops::FileOpResult r =
            move_files_ ? file_ops::move_file_no_replace(src, dst) : file_ops::copy_file_no_overwrite(src, dst);
        error = r.error;
        // A failure that carries no code becomes EIO, because 0 would read as success; EEXIST
        // passes through and makes the caller try the next name.
        return r.ok ? 0 : (r.code != 0 ? r.code : EIO);
      });
  if (code != 0) {
    app_log().error("face tool: cannot " + std::string(move_files_ ? "move " : "copy ") + p + ": " +
                    (error.empty() ? errno_text(code) : error));
    return Outcome::Failed;
  }
  return Outcome::Moved;
}

void FaceDetectionThread::run() {
  const int total = static_cast<int>(image_paths_.size());
  if (total == 0) return;
  std::string error;
  std::unique_ptr<FaceFinder> finder;
  try {
    // An empty maker leaves the finder null and takes the same way out as a model that did not
    // load.
    finder = maker_ ? maker_(&error) : nullptr;
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!finder) {
    app_log().error("face tool: the face model did not load: " + error);
    emit progress_label(QStringLiteral("人脸检测模型加载失败: ") + QString::fromStdString(error));
    return;
  }
  int done = 0;
  for (const QString& path : image_paths_) {
    if (stop_.load()) return;
    const QString name = QString::fromStdString(std::filesystem::path(path.toStdString()).filename().string());
    emit progress_label(name);
    std::cout << name.toStdString() << std::endl;
    // Starts as Failed so that an exception out of handle() counts as a failure of this picture
    // and the loop goes on.
    Outcome outcome = Outcome::Failed;
    try {
      outcome = handle(*finder, path);
    } catch (const std::exception& e) {
      app_log().error("face tool: " + path.toStdString() + ": " + e.what());
    }
    if (outcome == Outcome::Failed) failed_.fetch_add(1);
    // Failed pictures count as done too, so the bar reaches 100 in a run that is not stopped.
    ++done;
    emit progress_updated(face_progress(done, total));
  }
  const int failed = failed_.load();
  emit progress_label(failed == 0 ? QStringLiteral("人脸检测完成")
                                  : QStringLiteral("人脸检测完成，%1 张图片处理失败").arg(failed));
}

}  // namespace pixorant
