#include <memory>
#include <string>
#include <utility>

#include "models/detection.h"
#include "models/yolox_onnx.h"
#include "pipeline/image_feature_detector.h"

namespace pixorant {

namespace {

// Pictures of one batch detected at once; each detector keeps a net per slot.
constexpr int kDetectorConcurrency = ImageFeatureDetector::kDetectionSlots;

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
  return out;
}

class JewelryDetectorAdapter final : public BoxDetectorModel {
 public:
  explicit JewelryDetectorAdapter(std::unique_ptr<Detection> d) : d_(std::move(d)) {}
  BoxesAndCoord predict(const cv::Mat& img) override { return to_boxes(d_->predict(img)); }

 private:
  std::unique_ptr<Detection> d_;
};

class InstalledModelFactory final : public PipelineModelFactory {
 public:
  PipelineOutcome<std::unique_ptr<EmbeddingModel>> feature_model(const std::string& path, bool, int) override {
    return PipelineOutcome<std::unique_ptr<EmbeddingModel>>::failure("feature model unavailable: " + path);
  }
  PipelineOutcome<std::unique_ptr<ProductDetectorModel>> product_detector(const std::string& path) override {
    using Out = PipelineOutcome<std::unique_ptr<ProductDetectorModel>>;
    std::string error;
    auto dt = YOLOXONNX::create(path, false, &error, kDetectorConcurrency);
    if (!dt) return Out::failure(error);
    return Out::success(std::make_unique<ProductDetectorAdapter>(std::move(dt)));
  }
  PipelineOutcome<std::unique_ptr<BoxDetectorModel>> jewelry_detector(const std::string& path) override {
    using Out = PipelineOutcome<std::unique_ptr<BoxDetectorModel>>;
    std::string error;
    auto d = Detection::create(path, &error, kDetectorConcurrency);
    if (!d) return Out::failure(error);
    return Out::success(std::make_unique<JewelryDetectorAdapter>(std::move(d)));
  }
  PipelineOutcome<std::unique_ptr<BoxDetectorModel>> face_detector(const std::string& path) override {
    return PipelineOutcome<std::unique_ptr<BoxDetectorModel>>::failure("face detector unavailable: " + path);
  }
};

}  // namespace

std::shared_ptr<PipelineModelFactory> installed_model_factory() { return std::make_shared<InstalledModelFactory>(); }

}  // namespace pixorant
