#include <memory>
#include <string>

#include "pipeline/image_feature_detector.h"

namespace pixorant {

namespace {

// Until the model fronts are wired in, every model reports that it cannot be built.
class InstalledModelFactory final : public PipelineModelFactory {
 public:
  PipelineOutcome<std::unique_ptr<EmbeddingModel>> feature_model(const std::string& path, bool, int) override {
    return PipelineOutcome<std::unique_ptr<EmbeddingModel>>::failure("feature model unavailable: " + path);
  }
  PipelineOutcome<std::unique_ptr<ProductDetectorModel>> product_detector(const std::string& path) override {
    return PipelineOutcome<std::unique_ptr<ProductDetectorModel>>::failure("product detector unavailable: " + path);
  }
  PipelineOutcome<std::unique_ptr<BoxDetectorModel>> jewelry_detector(const std::string& path) override {
    return PipelineOutcome<std::unique_ptr<BoxDetectorModel>>::failure("jewelry detector unavailable: " + path);
  }
  PipelineOutcome<std::unique_ptr<BoxDetectorModel>> face_detector(const std::string& path) override {
    return PipelineOutcome<std::unique_ptr<BoxDetectorModel>>::failure("face detector unavailable: " + path);
  }
};

}  // namespace

std::shared_ptr<PipelineModelFactory> installed_model_factory() { return std::make_shared<InstalledModelFactory>(); }

}  // namespace pixorant
