/*
 * Maps each model kind to its command-line id, file name, key and required tensor layout, and
 * loads detectors from those facts. File names and keys come from the shared Settings instance,
 * while ids and layouts are fixed here. load_detector_model joins the parts: it fetches the key,
 * picks the layout through model_expectation and hands both to the encrypted loader. The switches
 * have no default case, so a new kind needs its own case in each one.
 */
#include "models/model_layouts.h"

#include <exception>

#include "core/settings.h"

namespace pixorant {

namespace {

constexpr auto kAny = TensorExpectation::kAnyDim;
constexpr auto kFixed = TensorExpectation::kFixedDim;

// must_be_float keeps its default of true, so a layout built through here also demands float
// tensors.
TensorExpectation tensor(std::vector<std::int64_t> dims) {
  TensorExpectation t;
  t.dims = std::move(dims);
  return t;
}

ModelExpectation expectation(std::string what, std::vector<TensorExpectation> in,
                             std::vector<TensorExpectation> out) {
  ModelExpectation e;
  e.what = std::move(what);
  e.inputs = std::move(in);
  e.outputs = std::move(out);
  return e;
}

}  // namespace

// model_kind_from_id searches this list, so a kind left out of it can't be found by its id.
const std::vector<ModelKind>& all_model_kinds() {
  static const std::vector<ModelKind> kinds{ModelKind::Feature, ModelKind::FaceFeature, ModelKind::ProductDetector,
                                            ModelKind::JewelryDetector, ModelKind::FaceDetector};
  return kinds;
}

std::string model_kind_id(ModelKind kind) {
  switch (kind) {
    case ModelKind::Feature: return "feature";
    case ModelKind::FaceFeature: return "face-feature";
    case ModelKind::ProductDetector: return "product";
    case ModelKind::JewelryDetector: return "jewelry";
    case ModelKind::FaceDetector: return "face";
  }
  return {};
}

std::optional<ModelKind> model_kind_from_id(std::string_view id) {
  for (auto k : all_model_kinds())
    if (model_kind_id(k) == id) return k;
  return std::nullopt;
}

std::string model_file_name(ModelKind kind) {
  const auto& s = Settings::instance();
  switch (kind) {
    case ModelKind::Feature: return s.Feature_Model();
    case ModelKind::FaceFeature: return s.FACE_REC_MODEL();
    case ModelKind::ProductDetector: return s.DT_MODEL();
    case ModelKind::JewelryDetector: return s.ZHUBAO_MODEL();
    case ModelKind::FaceDetector: return s.FACE_DET_MODEL();
  }
  return {};
}

// A throw while the key is fetched becomes false, with the exception text in `error` and `key`
// emptied. On success `error` keeps what it held.
bool model_key(ModelKind kind, std::string& key, std::string& error) {
  const auto& s = Settings::instance();
  try {
    switch (kind) {
      case ModelKind::Feature: key = s.MODEL_KEY(); break;
      case ModelKind::FaceFeature: key = s.FACE_REC_KEY(); break;
      case ModelKind::ProductDetector: key = s.MODEL_DET(); break;
      case ModelKind::JewelryDetector: key = s.ZHUBAO_KEY(); break;
      case ModelKind::FaceDetector: key = s.FACE_DET_KEY(); break;
    }
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    key.clear();
    return false;
  }
}

// The size also picks the name used in messages: 112 gives "face-feature model", any other size
// "feature model". Outputs after the first are accepted unchecked.
ModelExpectation feature_model_expectation(int input_size) {
  return expectation(input_size == kFaceFeatureInputSize ? "face-feature model" : "feature model",
                     {tensor({kAny, 3, input_size, input_size})}, {tensor({kAny, kFeatureWidth})});
}

ModelExpectation face_detector_expectation() {
  auto e = expectation("face detector", {tensor({kAny, 3, kFaceDetInputHeight, kFaceDetInputWidth})},
                       {tensor({kAny, kAny, kAny}), tensor({kAny, kAny, 4})});
  // Scores and boxes are both required. With the one optional tensor below, two or three outputs
  // pass and a fourth is refused.
  e.min_outputs = 2;
  e.optional_outputs = {tensor({kAny, kAny, kFaceKeypointValues})};
  return e;
}

ModelExpectation product_detector_expectation() {
  return expectation("product detector", {tensor({kAny, 3, kProductInput, kProductInput})},
                     {tensor({kAny, kProductRows, kProductColumns})});
}

// The second output axis is 4 box terms + 2 classes = 6. Height and width may be any size, but the
// file must declare them as positive numbers.
ModelExpectation jewelry_detector_expectation() {
  return expectation("jewelry detector", {tensor({kAny, 3, kFixed, kFixed})},
                     {tensor({kAny, 4 + kJewelryClasses, kAny})});
}

std::unique_ptr<OnnxModel> load_detector_model(ModelKind kind, const std::string& path, int concurrency,
                                               LoadStatus& status, bool* retried) {
  if (retried) *retried = false;
  std::string key, why;
  if (!model_key(kind, key, why)) {
    status.kind = LoadFailure::BadKey;
    status.message = "the key of " + model_file_name(kind) + " cannot be read: " + why;
    return nullptr;
  }
  const ModelExpectation expect = model_expectation(kind);
  const OnnxModel::Options options{concurrency, false};
  auto model = OnnxModel::load_encrypted(path, key, expect, options, &status);
  // Only an engine failure is worth a second try; a missing file, bad key or wrong layout returns
  // at once. The retry reads and decrypts the file again, and its outcome replaces the first one
  // in `status`.
  if (!model && status.kind == LoadFailure::Engine) {
    if (retried) *retried = true;
    model = OnnxModel::load_encrypted(path, key, expect, options, &status);
  }
  return model;
}

ModelExpectation model_expectation(ModelKind kind) {
  switch (kind) {
    case ModelKind::Feature: return feature_model_expectation(kFeatureInputSize);
    case ModelKind::FaceFeature: return feature_model_expectation(kFaceFeatureInputSize);
    case ModelKind::ProductDetector: return product_detector_expectation();
    case ModelKind::JewelryDetector: return jewelry_detector_expectation();
    case ModelKind::FaceDetector: return face_detector_expectation();
  }
  return {};
}

}  // namespace pixorant
