/*
 * Tells whether the installed face detector is the generated empty one: it decrypts the file, has
 * the loader check its layout, then compares the producer and graph names, answering false when a
 * step before fails.
 */
#include "models/generated_models.h"

#include <onnx/onnx_pb.h>

#include <string>

#include "models/fernet.h"
#include "models/model_layouts.h"

namespace pixorant {

bool installed_face_model_is_default(const std::filesystem::path& folder_in) {
  const std::filesystem::path folder = folder_in.empty() ? std::filesystem::current_path() : folder_in;
  const ModelKind kind = ModelKind::FaceDetector;
  const auto path = folder / model_file_name(kind);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  std::string key, reason;
  if (!model_key(kind, key, reason)) return false;
  SecureBytes plain;
  if (!decrypt_file(path.string(), key, plain).ok()) return false;
  LoadStatus st;
  if (!OnnxModel::load_plain(plain.data(), plain.size(), model_expectation(kind), {}, &st)) return false;
  onnx::ModelProto proto;
  // load_plain has already refused more than INT_MAX bytes, so the cast keeps the size.
  return proto.ParseFromArray(plain.data(), static_cast<int>(plain.size())) &&
         proto.producer_name() == kGeneratedModelProducer && proto.graph().name() == kEmptyFaceDetectorGraph;
}

}  // namespace pixorant
