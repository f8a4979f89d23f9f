#pragma once
// The face tool's worker: examines a list of pictures one at a time on its own
// thread and copies or moves each picture that shows a face into one output folder.
// Nothing of the user's is lost on the way: a taken name gets "name(1).ext",
// "name(2).ext", … (never a replacement), and an unreadable picture, a failed
// detection or a failed copy or move is counted and logged while the run goes on.
//
// The worker has no Qt parent and deletes itself once it has finished; its owner
// holds it through a QPointer. At quit it stops between pictures and is waited for.

#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace pixorant {

// Whether an RGB picture shows a face; nullopt when the detection itself failed.
class FaceFinder {
 public:
  virtual ~FaceFinder() = default;
  virtual std::optional<bool> has_face(const cv::Mat& rgb) = 0;
};

// Makes the worker's finder on the worker thread; nullptr with `error` set when the
// model cannot be loaded.
using FaceFinderMaker = std::function<std::unique_ptr<FaceFinder>(std::string* error)>;

// The installed face detector: FACE_DET_MODEL of Settings in `folder` (the current
// folder, the installation's, when empty).
FaceFinderMaker installed_face_finder(const std::filesystem::path& folder = {});

// The percentage reported once `done` of `total` pictures are handled: the quotient
// times 100, truncated (29 of 100 gives 28).
int face_progress(int done, int total);

// The first of `name`, "stem(1).ext", "stem(2).ext", … for which `place` does not
// answer EEXIST; `place` puts the file there without replacing anything. Answers
// the errno of the last try (0 on success) and sets `placed` to the name used.
int place_under_free_name(const std::filesystem::path& folder, const std::string& name,
                          const std::function<int(const std::filesystem::path&)>& place,
                          std::filesystem::path* placed = nullptr);

class FaceDetectionThread : public QThread {
  Q_OBJECT

 public:
  FaceDetectionThread(QStringList image_paths, bool move_files, QString output_folder,
                      FaceFinderMaker maker = installed_face_finder());
  ~FaceDetectionThread() override;

  // Ends the run before the next picture.
  void request_stop() { stop_.store(true); }
  // Pictures that could not be read, examined, copied or moved (valid after finished).
  int failed_images() const { return failed_.load(); }

 signals:
  void progress_updated(int value);
  void progress_label(const QString& text);

 protected:
  void run() override;

 private:
  enum class Outcome { NoFace, Moved, Failed };
  Outcome handle(FaceFinder& finder, const QString& path);

  QStringList image_paths_;
  bool move_files_;
  QString output_folder_;
  FaceFinderMaker maker_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_{0};
};

}  // namespace pixorant
