#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "models/detection.h"
#include "models/feature_extract.h"
#include "models/yolox_onnx.h"
#include "pipeline/image_feature_detector.h"

namespace pixorant {

namespace {

// A model that cannot be loaded is named with its file: a damaged or replaced file
// is then found without reading the code.
std::string load_error(const char* kind, const std::string& path, const std::string& error) {
  return std::string("the ") + kind + " (" + path + ") cannot be loaded: " + error;
}

class ProductDetectorAdapter final : public ProductDetectorModel {
 public:
  explicit ProductDetectorAdapter(std::unique_ptr<YOLOXONNX> dt) : dt_(std::move(dt)) {}
  PipelineOutcome<ProductForward> forward(const cv::Mat& origin_img, const cv::Mat& img_input,
                                          const std::optional<std::string>& cid, bool sub_class) override {
    // No code at all reads as a text that holds no integer: the category filter
    // refuses it as soon as there is something to filter.
    const std::string_view code = cid ? std::string_view(*cid) : std::string_view();
    auto r = dt_->forward(origin_img, img_input, code, sub_class);
    if (!r.ok) return PipelineOutcome<ProductForward>::failure(r.error);
    ProductForward out;
    out.coord = std::move(r.value.coord);
    out.labels = std::move(r.value.labels);
    return PipelineOutcome<ProductForward>::success(std::move(out));
  }

 private:
  std::unique_ptr<YOLOXONNX> dt_;
};

BoxesAndCoord to_boxes(FrontBoxes found) {
  BoxesAndCoord out;
  out.boxes.reserve(found.boxes.size());
  for (const auto& b : found.boxes) out.boxes.push_back({b[0], b[1], b[2], b[3]});
  out.coord = std::move(found.coord);
  for (const auto& k : found.keypoints) {
    FaceMarks m{};
    std::copy(k.begin(), k.end(), m.begin());
    out.marks.push_back(m);
  }
  return out;
}

class JewelryDetectorAdapter final : public BoxDetectorModel {
 public:
  explicit JewelryDetectorAdapter(std::unique_ptr<Detection> d) : d_(std::move(d)) {}
  BoxesAndCoord predict(const cv::Mat& img) override { return to_boxes(d_->predict(img)); }

 private:
  std::unique_ptr<Detection> d_;
};

FeatureResult to_features(FeatureRows r) {
  if (!r.ok()) return FeatureResult(std::move(*r.error));
  return FeatureResult(std::move(r.rows));
}

// The colour flag changes nothing in the vectors, so it goes no further.
class FeatureExtractAdapter final : public EmbeddingModel {
 public:
  explicit FeatureExtractAdapter(std::unique_ptr<FeatureExtract> fe) : fe_(std::move(fe)) {}
  FeatureResult predict(const std::vector<cv::Mat>& imgs, bool main_body, std::optional<bool>) override {
    return to_features(fe_->predict(imgs, main_body));
  }
  FeatureResult predict_batch(const cv::Mat& batch, bool, std::optional<bool>) override {
    return to_features(fe_->predict(batch));
  }

 private:
  std::unique_ptr<FeatureExtract> fe_;
};

class FaceDetectionAdapter final : public BoxDetectorModel {
 public:
  explicit FaceDetectionAdapter(std::unique_ptr<FaceDetection> d) : d_(std::move(d)) {}
  BoxesAndCoord predict(const cv::Mat& img) override { return to_boxes(d_->predict(img)); }

 private:
  std::unique_ptr<FaceDetection> d_;
};

class InstalledModelFactory final : public PipelineModelFactory {
 public:
  InstalledModelFactory(int feature_nets, int detector_nets)
      : feature_nets_(std::max(1, feature_nets)), detector_nets_(std::max(1, detector_nets)) {}
  // Each model reads its own file into nets of its own.
  bool builds_concurrently() const override { return true; }
  // Feature models are called one call at a time and split each batch (of pictures
  // or of crops) over their nets; detectors keep a net for each picture in detection.
  PipelineOutcome<std::unique_ptr<EmbeddingModel>> feature_model(const std::string& path, bool face_rec,
                                                                 int input_size) override {
    using Out = PipelineOutcome<std::unique_ptr<EmbeddingModel>>;
    std::string error;
    auto fe = FeatureExtract::create(path, face_rec, input_size, feature_nets_, &error);
    if (!fe) return Out::failure(load_error(face_rec ? "face feature model" : "feature model", path, error));
    return Out::success(std::make_unique<FeatureExtractAdapter>(std::move(fe)));
  }
  PipelineOutcome<std::unique_ptr<ProductDetectorModel>> product_detector(const std::string& path) override {
    using Out = PipelineOutcome<std::unique_ptr<ProductDetectorModel>>;
    std::string error;
    auto dt = YOLOXONNX::create(path, false, &error, detector_nets_);
    if (!dt) return Out::failure(load_error("product detector", path, error));
    return Out::success(std::make_unique<ProductDetectorAdapter>(std::move(dt)));
  }
  PipelineOutcome<std::unique_ptr<BoxDetectorModel>> jewelry_detector(const std::string& path) override {
    using Out = PipelineOutcome<std::unique_ptr<BoxDetectorModel>>;
    std::string error;
    auto d = Detection::create(path, &error, detector_nets_);
    if (!d) return Out::failure(load_error("jewelry detector", path, error));
    return Out::success(std::make_unique<JewelryDetectorAdapter>(std::move(d)));
  }
  PipelineOutcome<std::unique_ptr<BoxDetectorModel>> face_detector(const std::string& path) override {
    using Out = PipelineOutcome<std::unique_ptr<BoxDetectorModel>>;
    std::string error;
    auto d = FaceDetection::create(path, &error, detector_nets_);
    if (!d) return Out::failure(load_error("face detector", path, error));
    return Out::success(std::make_unique<FaceDetectionAdapter>(std::move(d)));
  }

 private:
  int feature_nets_;
  int detector_nets_;
};

}  // namespace

std::shared_ptr<PipelineModelFactory> installed_model_factory(int feature_nets, int detector_nets) {
  return std::make_shared<InstalledModelFactory>(feature_nets, detector_nets);
}

}  // namespace pixorant
