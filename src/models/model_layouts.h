#pragma once
// The five models of an installation: their file names, their keys and the input
// and output layout each one must have for the code that decodes it. The loaders,
// the default-model generator and the encryption tool share these, so a model that
// the tool accepts is one the program can run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/model_inputs.h"  // kFeatureInputSize
#include "models/onnx_model.h"

namespace pixorant {

enum class ModelKind { Feature, FaceFeature, ProductDetector, JewelryDetector, FaceDetector };

// Every kind, in the order above.
const std::vector<ModelKind>& all_model_kinds();
// Short names for command lines: "feature", "face-feature", "product", "jewelry", "face".
std::string model_kind_id(ModelKind kind);
std::optional<ModelKind> model_kind_from_id(std::string_view id);

// The installation's file name of the model (relative to the installation folder).
std::string model_file_name(ModelKind kind);
// The Fernet key of the model from the installation's key file (made on first use).
// False with `error` set when the key file cannot be read or written.
bool model_key(ModelKind kind, std::string& key, std::string& error);

// Layouts.
constexpr int kFaceFeatureInputSize = 112;
constexpr int kFeatureWidth = 512;
constexpr int kFaceDetInputWidth = 640;
constexpr int kFaceDetInputHeight = 480;
constexpr int kProductInput = 416;
constexpr int kProductRows = 3549;     // 52*52 + 26*26 + 13*13 cells
constexpr int kProductColumns = 18;    // 4 box terms, objectness, 13 classes
constexpr int kJewelryClasses = 2;     // "big", "small"

// Feature models: input [N,3,S,S] float, first output [N,512].
ModelExpectation feature_model_expectation(int input_size);
// Face detector: input [N,3,480,640]; outputs scores [N,K,C] then boxes [N,K,4], and
// optionally a third, the keypoints of each candidate [N,K,12] (six x, y pairs in
// canvas pixels).
constexpr int kFaceKeypoints = 6;
constexpr int kFaceKeypointValues = 2 * kFaceKeypoints;
ModelExpectation face_detector_expectation();
// Product detector: input [N,3,416,416]; first output [N,3549,18].
ModelExpectation product_detector_expectation();
// Jewelry detector: input [N,3,H,W] with fixed H and W; first output [N,6,M].
ModelExpectation jewelry_detector_expectation();
ModelExpectation model_expectation(ModelKind kind);

// A detector of the installation: loads `path` with the key and layout of `kind` on a
// pool of `concurrency` nets. The engine may refuse a graph once on a busy machine,
// so an engine failure is tried once more (`retried` tells). nullptr with `status`
// (the key file's failure included) when it cannot be loaded.
std::unique_ptr<OnnxModel> load_detector_model(ModelKind kind, const std::string& path, int concurrency,
                                               LoadStatus& status, bool* retried = nullptr);

}  // namespace pixorant
