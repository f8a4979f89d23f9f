#pragma once
// The model-input data set: an ordered list of picture paths, turned into model
// inputs one index at a time. Item access is safe from several threads at once.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "imaging/image_read_context.h"
#include "imaging/model_inputs.h"

namespace pixorant {

// One picture's result. `img` is empty exactly when the picture failed; then
// `origin_img` is empty and `r` absent too, and `error` says why.
struct DatasetItem {
  std::string img_path;  // the list entry, unchanged
  // Independent RGB copy of the opened picture (CV_8UC3). A data set of whole
  // pictures needs no more of it than its thumbnail, so it holds that, made by the
  // reading thread: the picture at the cap never travels to the records.
  cv::Mat origin_img;
  // With subject detection, the picture's thumbnail, made by the reading thread: the
  // picture itself goes no further than its detection.
  cv::Mat thumbnail;
  // The picture's own size in its file, upright: what its record tells (origin_img
  // and any boxes found on it may be smaller).
  cv::Size picture_size;
  // The file as it was before it was read (ImageReadContext::stamp): a later read of
  // the same picture (its subjects cut from it read larger) checks it reads that file.
  std::optional<FileStamp> file_stamp;
  // A data set of subjects: the picture as a scan of whole pictures reads it, for its
  // whole-picture entry, when that read gives other pixels than origin_img's (a large
  // JPEG, decoded at another reduction for the detector than for the feature); empty
  // when origin_img is that picture.
  cv::Mat whole_img;
  cv::Mat img;           // model input, 3 x S x S: CV_32F, the detector's CV_8U
  std::optional<ScaleRatio> r;
  std::string error;
  bool failed() const { return img.empty(); }
};

// The failure text of a picture whose format nobody recognises.
inline constexpr const char* kUnidentifiedImageText = "无法识别图片文件";

// The thumbnail of an RGB picture (CV_8UC3) whose size at the cap is
// `picture_size` (empty: its own size): the size thumbnail_picture gives that size,
// scaled as it scales.
cv::Mat thumbnail_of(const cv::Mat& rgb, cv::Size picture_size = {});

class CustomDataset {
 public:
  // `main_body` true: detector inputs (3 x 416 x 416), the picture as `subject_need`
  // reads it (the product detector's reading; faces and jewelry are detected on the
  // picture at the cap) and its thumbnail; false: feature inputs (3 x 224 x 224) and
  // the thumbnail, read as a query by a whole picture reads
  // (PictureNeed::FeatureInput).
  explicit CustomDataset(std::vector<std::string> img_files = {}, bool main_body = false,
                         PictureNeed subject_need = PictureNeed::Detection);

  std::size_t size() const { return img_files_.size(); }
  // The item at `index`; nullopt only for an index outside the list. Every reading
  // failure is a failed item, with a line on standard output. `cancel` ends a
  // running converter early (the item then fails).
  std::optional<DatasetItem> get_item(std::size_t index, const CancelCheck& cancel = {}) const;

  // (feature input, 1.0) of an RGB picture.
  static ModelInput transform(const cv::Mat& picture);
  // (detector input, (r, height, width)) of an RGB picture.
  static ModelInput preprocess(const cv::Mat& picture);

  const std::vector<std::string>& img_files() const { return img_files_; }
  bool main_body() const { return main_body_; }

 private:
  std::vector<std::string> img_files_;
  bool main_body_ = false;
  PictureNeed subject_need_ = PictureNeed::Detection;
};

}  // namespace pixorant
