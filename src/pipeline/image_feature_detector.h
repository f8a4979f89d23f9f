#pragma once
// The feature pipeline's entry object: it holds every model one recognition setting
// needs, cuts a picture into its subject crops (all subjects, faces or jewelry) and
// turns pictures or crops into feature vectors. A scan job hands it whole batches
// (get_feature_data): with subject recognition each picture is cut and its entries
// embedded on a thread of its own, as many at once as there are detection slots,
// giving one picture record per picture. The search engine keeps
// one for queries (main_body_detect, then feature_predict per crop).
//
// Nothing here throws to the caller: failures come back as outcomes, error texts or
// error fields of the records.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QObject>
#include <opencv2/core.hpp>

#include "core/id_worker.h"
#include "imaging/image_read_context.h"
#include "pipeline/detection_slots.h"
#include "pipeline/picture_record.h"
#include "pipeline/pipeline_models.h"
#include "pipeline/pipeline_types.h"

namespace pixorant {

// Crops of a whole batch, from main_body_detect_threaded.
struct BatchCrops {
  // Every crop of every picture followed by the picture's whole source picture
  // (the whole picture alone when it gave no crop; faces: crops alone when there
  // are any), pictures in the order the detection threads delivered them.
  std::vector<cv::Mat> images_to_process;
  // The picture index of each entry of images_to_process.
  std::vector<int> index_map;
  // Each picture's box string as its detection gave it (nullopt: none).
  std::map<int, std::optional<std::string>> coords;
  // Pictures whose detection failed, with the error text; they have no crop and no
  // box string.
  std::map<int, std::string> errors;
};

// Vectors of a whole batch, from detect_and_embed_threaded: per picture the vectors
// of its entries in the order BatchCrops gives them (its crops, then its whole
// picture), or the feature model's error text.
struct BatchVectors {
  std::map<int, FeatureResult> features;
  std::map<int, std::optional<std::string>> coords;
  // Pictures whose detection failed, with the error text; they have no vectors.
  std::map<int, std::string> errors;
};

// Where a batch's pictures were read from, parallel to its pictures: a picture read
// smaller than the cap whose subjects need more pixels is read again from its file.
struct PictureFiles {
  std::vector<std::string> paths;
  std::vector<cv::Size> sizes;  // the files' own sizes (upright), as they were read
  // The files as they were before they were read (empty or nullopt: unknown, and
  // then no subject is cut from a second read).
  std::vector<std::optional<FileStamp>> stamps;
};

class ImageFeatureDetector : public QObject {
  Q_OBJECT

 public:
  // At most this many pictures of one object are in detection at once.
  static constexpr int kDetectionSlots = 3;

  struct Options {
    // Where the model files are; empty: the current folder (the installation folder).
    std::filesystem::path model_dir;
    // Builds the models; null: the installation's encrypted model files.
    std::shared_ptr<PipelineModelFactory> models;
    // The jewelry edition's switch; nullopt: Settings::ZHUBAO_DETECT.
    std::optional<bool> zhubao_detect;
    // Starts one detection thread; tests replace it to see a thread that cannot start.
    std::function<std::thread(std::function<void()>)> start_thread;
    // Pictures in detection at once (nullopt: kDetectionSlots); the detectors should
    // hold as many nets.
    std::optional<int> detection_slots;
    // True: loads the general feature model alone. A scan without subject
    // recognition runs no detector, and loading one costs it a good part of a second.
    std::optional<bool> whole_pictures_only;
    // True: the product and jewelry detectors are loaded when a picture is first cut
    // into subjects, not at creation. The search engine serves whole-picture searches
    // too, which need neither: a detector that cannot be loaded then fails only the
    // searches that run it (each tries again, naming the file).
    std::optional<bool> detectors_on_first_use;
  };

  // Loads the general feature model and (unless whole_pictures_only) the product
  // detector, the jewelry detector under the jewelry switch, and both face models for
  // the face category "298".
  // Fails with the first model's error when a model cannot be built.
  static PipelineOutcome<std::unique_ptr<ImageFeatureDetector>> create(
      std::optional<std::string> cid = std::string(kAllSubjectsCid), Options options = {});

  ~ImageFeatureDetector() override;

  // ---- the two operations the search engine and the scan job call ----

  // Cuts one picture into its subject crops with the path its category needs: the
  // jewelry path whenever the jewelry switch is on, else the face path for "298",
  // else the all-subject path. `img` is the picture's prepared detector input from a
  // scan batch (3 x 416 x 416, CV_8U or CV_32F), or empty for a query. Fails when the
  // detection itself fails (the product detector or a face model cannot run).
  PipelineOutcome<CropResult> main_body_detect(const cv::Mat& origin_img, const cv::Mat& img = cv::Mat(),
                                               const std::optional<std::string>& cid = std::string(kAllSubjectsCid),
                                               bool sub_class = false);

  // Feature vectors of a list of pictures or crops: the face-feature model for
  // "298", else the general feature model. A model failure gives its error text, so
  // does "298" on an object that has no face models.
  FeatureResult feature_predict(const std::vector<cv::Mat>& batch_images, bool main_body,
                                std::optional<bool> color,
                                const std::optional<std::string>& cid = std::string(kAllSubjectsCid));
  // The same for one picture (a 2-D RGB Mat, as a query passes it) or a ready batch of
  // model inputs (N x 3 x size x size, CV_32F). A list of pictures is taken only
  // with `main_body` true (crops); a single whole picture comes here.
  FeatureResult feature_predict_batch(const cv::Mat& batch, bool main_body, std::optional<bool> color,
                                      const std::optional<std::string>& cid = std::string(kAllSubjectsCid));

  // One scan batch to picture records: first one per loaded picture in batch order,
  // then one per picture that failed to load. Whole pictures are embedded in one
  // model call; with subject recognition each picture's entries are embedded by its
  // detection thread, and a failed detection or model call marks only its own
  // picture with an error text. Two batches may be handled at once (from two
  // threads): they share the detection slots and the models' nets. When
  // the batch cannot be handled at all (missing recognition keys, inputs that do not
  // match), gives one empty record per loaded picture.
  std::vector<ImageFeatureRecord> get_feature_data(const FeatureBatch& batch_data, const RecognitionParam& recognition_param);
  // The same with the scan job's map (a gallery record plus the job's keys).
  std::vector<ImageFeatureRecord> get_feature_data(const FeatureBatch& batch_data, const ordered_json& recognition_param);

  // ---- the crop paths ----

  PipelineOutcome<CropResult> main_body_detect_all(const cv::Mat& origin_img, const cv::Mat& img,
                                                   const std::optional<std::string>& cid, bool sub_class);
  // Creates both face models on first use (together, or neither).
  PipelineOutcome<CropResult> main_body_detect_face(const cv::Mat& origin_img);
  PipelineOutcome<CropResult> main_body_detect_zhubao(const cv::Mat& origin_img, const cv::Mat& img);

  // Cuts every picture of a batch on its own thread, as many at once as there are
  // detection slots. `batch`
  // holds the pictures' detector inputs stacked (N x 3 x 416 x 416) or is empty
  // (each picture then prepared from its source picture). Fails only when the batch
  // cannot be started (too few source pictures, a thread that cannot start); a
  // picture whose detection fails is listed in `errors`.
  PipelineOutcome<BatchCrops> main_body_detect_threaded(const cv::Mat& batch, const std::vector<cv::Mat>& origin_img_datas,
                                                        const std::optional<std::string>& cid, bool sub_class);
  // The same threads, each of which also embeds its picture's entries as soon as it
  // has cut them (the colour switch as feature_predict takes it). With `files`, the
  // product detector's subjects that need more pixels than their picture holds are
  // cut from the file read again at the size they need (size_for_crops).
  // `whole_img_datas` (BatchData's, when given) holds each picture's whole-picture
  // entry where it is not its source picture.
  PipelineOutcome<BatchVectors> detect_and_embed_threaded(const cv::Mat& batch,
                                                          const std::vector<cv::Mat>& origin_img_datas,
                                                          const std::optional<std::string>& cid, bool sub_class,
                                                          std::optional<bool> color,
                                                          const PictureFiles* files = nullptr,
                                                          const std::vector<cv::Mat>* whole_img_datas = nullptr);

  // ---- state ----

  const std::optional<std::string>& cid() const { return cid_; }
  int emb_size() const { return emb_size_; }
  bool zhubao_detect() const { return zhubao_detect_; }
  bool has_face_models() const;
  bool has_jewelry_detector() const;
  bool has_product_detector() const;
  // Free detection slots (all of them between batches).
  int available_detection_slots() const { return thread_semaphore_.available(); }

 private:
  ImageFeatureDetector(std::optional<std::string> cid, Options options);

  struct ThreadShared;
  struct EmbedRequest {
    std::optional<bool> color;
    const PictureFiles* files = nullptr;
  };
  // Starts a detection thread for every picture (each waits for a slot) and joins them.
  PipelineOutcome<std::shared_ptr<ThreadShared>> run_detection_threads(const cv::Mat& batch,
                                                                       const std::vector<cv::Mat>& origin_img_datas,
                                                                       const std::optional<std::string>& cid,
                                                                       bool sub_class, std::optional<EmbedRequest> embed,
                                                                       const std::vector<cv::Mat>* whole_img_datas = nullptr);
  void process_image(int idx, const cv::Mat& img, const cv::Mat& origin_img, const cv::Mat& whole_img,
                     ThreadShared& shared, const std::optional<std::string>& cid, bool sub_class);
  // Cuts `cut`'s subjects again from the file of picture `idx` read at the size
  // they need, when `origin_img` holds fewer pixels than that; keeps them as they
  // are when it holds enough or the file cannot be read as it was. False when the
  // file is no longer the one first read (the picture then fails).
  bool sharpen_crops(int idx, const cv::Mat& origin_img, CropResult& cut, const PictureFiles& files) const;
  std::string face_model_path(const std::string& name) const;
  // Loads the product detector (and the jewelry one under the jewelry switch) unless
  // it is there; error text on failure.
  std::optional<std::string> ensure_detectors();
  // The loaded detectors, loaded first when they are loaded on first use; nullptr
  // with `error` set when that fails or they were never loaded.
  ProductDetectorModel* product_detector(std::string* error);
  BoxDetectorModel* jewelry_detector(std::string* error);
  // Builds both face models unless they exist; error text on failure.
  std::optional<std::string> ensure_face_models();
  EmbeddingModel* face_rec() const;
  // Runs `run` on the model for `cid` (the face-feature model for faces), with the
  // failures of both feature calls turned into their error text.
  FeatureResult run_embedding(const std::optional<std::string>& cid,
                              const std::function<FeatureResult(EmbeddingModel&)>& run);
  BoxDetectorModel* face_det() const;
  std::vector<ImageFeatureRecord> get_feature_data_inner(const FeatureBatch& batch_data, const RecognitionParam& param);

  Options options_;
  std::shared_ptr<PipelineModelFactory> models_;
  std::unique_ptr<EmbeddingModel> fe_;
  int emb_size_ = 512;
  DetectionSlots thread_semaphore_;
  // The detectors are made once (at creation, or on first use) and then only read.
  mutable std::mutex detector_mutex_;
  std::unique_ptr<ProductDetectorModel> dt_;
  bool zhubao_detect_ = false;
  std::unique_ptr<BoxDetectorModel> dt_d_;
  std::optional<std::string> cid_;
  // The face models are made once (at construction for "298", else on the first face
  // detection) and then only read.
  mutable std::mutex face_mutex_;
  std::unique_ptr<BoxDetectorModel> face_det_;
  std::unique_ptr<EmbeddingModel> face_rec_;
  IdWorker id_worker_;
};

// Whether a subject scan of category `cid` stores each picture's whole-picture
// vector after its subject crops' vectors (the picture's last entry). Every category
// but faces does; a picture without a subject has that entry alone either way.
bool keeps_whole_picture_entry(const std::optional<std::string>& cid);

// The subjects of `coord`, found on `read` (the file at `path` read for the product
// detector; `file_size` its upright size, `read_stamp` the file as it was before that
// read), cut again from the file read at the size they need when `read` holds fewer
// pixels than that (size_for_crops), the "nothing found" item as `read` itself: one
// crop for each box that `read` gives one, in the same order (a box the larger
// read gives none keeps its crop of `read`). nullopt when `read` holds enough or the
// file cannot be read as it was; `changed` (when given) is set when that is because
// the path no longer names the file first read. A scan and a query cut their
// subjects so.
std::optional<std::vector<cv::Mat>> sharper_crops(const std::string& path, cv::Size file_size, const cv::Mat& read,
                                                  const std::string& coord,
                                                  const std::optional<FileStamp>& read_stamp,
                                                  bool* changed = nullptr);

// How a scan with subject recognition reads its pictures: at the product detector's
// input (PictureNeed::Detection, its subjects read again where they need more),
// except for faces and jewelry, whose detectors look at the picture at the cap.
PictureNeed subject_picture_need(const std::optional<std::string>& cid, bool zhubao_detect);

// The factory over the installation's encrypted model files. The feature models get
// `feature_nets` nets, over which each batch is split; the detectors `detector_nets`,
// one for each picture in detection at once.
std::shared_ptr<PipelineModelFactory> installed_model_factory(int feature_nets = 1,
                                                              int detector_nets = ImageFeatureDetector::kDetectionSlots);

}  // namespace pixorant
