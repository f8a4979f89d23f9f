/*
 * Keeps a folder of encrypted model files filled with the generated defaults and judges the files
 * already there. make_default_models asks installed_state about each kind; where a file is to be
 * made, default_model's bytes go to install_model, which encrypts them under that kind's key and
 * has write_atomically store the token. A file is recognised by decrypting and loading it, then
 * comparing its bytes with default_model's. Replacements set through use_as_default are shared
 * state that both steps read, so they must be set before those calls.
 */
#include "model_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <onnx/onnx_pb.h>

#include <cstring>
#include <fstream>
#include <map>

#include "model_graphs.h"
#include "models/fernet.h"
#include "models/generated_models.h"

namespace pixorant::modelgen {

namespace {

constexpr const char* kProducer = kGeneratedModelProducer;

// The data goes to a ".tmp" file beside the target, which is then renamed over it, so a failed
// write leaves the earlier model file as it was. Being in the same folder keeps the rename within
// one file system.
bool write_atomically(const std::filesystem::path& path, const std::string& data, std::string* error) {
  const std::string tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = "cannot write " + tmp;
    return false;
  }
  size_t done = 0;
  // write may take fewer bytes than asked: if 4096 of 10000 go out, the next round starts at
  // offset 4096 with 5904 left.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The sync comes before the rename, so that the final name is not given to data that has yet to
  // reach the disk.
  const bool ok = done == data.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    if (error) *error = "cannot write " + path.string();
    return false;
  }
  return true;
}

std::map<ModelKind, std::string>& replaced_defaults() {
  static std::map<ModelKind, std::string> m;
  return m;
}

}  // namespace

// Empty bytes drop the replacement, so default_model builds its own graph again.
void use_as_default(ModelKind kind, std::string onnx_bytes) {
  if (onnx_bytes.empty()) replaced_defaults().erase(kind);
  else replaced_defaults()[kind] = std::move(onnx_bytes);
}

std::string default_model(ModelKind kind) {
  if (const auto it = replaced_defaults().find(kind); it != replaced_defaults().end()) return it->second;
  switch (kind) {
    case ModelKind::Feature: return feature_model(kFeatureInputSize);
    case ModelKind::FaceFeature: return feature_model(kFaceFeatureInputSize);
    case ModelKind::ProductDetector: return product_detector_model();
    case ModelKind::JewelryDetector: return jewelry_detector_model();
    case ModelKind::FaceDetector: return face_detector_model();
  }
  return {};
}

// An empty result means that the bytes load as a model of this kind.
std::string check_model(ModelKind kind, const std::string& onnx_bytes) {
  LoadStatus st;
  auto m = OnnxModel::load_plain(reinterpret_cast<const unsigned char*>(onnx_bytes.data()), onnx_bytes.size(),
                                 model_expectation(kind), {}, &st);
  return m ? std::string() : st.message;
}

// The bytes are encrypted as given, without a check that they load; check_model does that.
bool install_model(ModelKind kind, const std::string& onnx_bytes, const std::filesystem::path& folder,
                   std::string* error) {
  std::string key;
  std::string why;
  if (!model_key(kind, key, why)) {
    if (error) *error = "cannot read the key file: " + why;
    return false;
  }
  const auto fernet = Fernet::from_key(key, &why);
  if (!fernet) {
    if (error) *error = "the key of the " + model_kind_id(kind) + " model is not usable: " + why;
    return false;
  }
  const std::string token =
      fernet->encrypt(reinterpret_cast<const unsigned char*>(onnx_bytes.data()), onnx_bytes.size());
  return write_atomically(folder / model_file_name(kind), token, error);
}

// `why` is set only for Unusable. A path whose existence cannot be determined counts as Missing.
InstalledState installed_state(ModelKind kind, const std::filesystem::path& folder, std::string* why) {
  const auto path = folder / model_file_name(kind);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return InstalledState::Missing;
  std::string key, reason;
  if (!model_key(kind, key, reason)) {
    if (why) *why = reason;
    return InstalledState::Unusable;
  }
  SecureBytes plain;
  const DecryptStatus d = decrypt_file(path.string(), key, plain);
  if (!d.ok()) {
    if (why) *why = d.message;
    return InstalledState::Unusable;
  }
  LoadStatus st;
  if (!OnnxModel::load_plain(plain.data(), plain.size(), model_expectation(kind), {}, &st)) {
    if (why) *why = st.message;
    return InstalledState::Unusable;
  }
  onnx::ModelProto proto;
  // The producer name tells generated models from others, so a replacement default with another
  // producer name reads as Custom once installed.
  if (proto.ParseFromArray(plain.data(), static_cast<int>(plain.size())) && proto.producer_name() == kProducer) {
    const std::string current = default_model(kind);
    // Sizes are compared first, which keeps memcmp within both buffers. One differing byte is
    // enough for OlderDefault.
    const bool same = current.size() == plain.size() && std::memcmp(current.data(), plain.data(), plain.size()) == 0;
    return same ? InstalledState::CurrentDefault : InstalledState::OlderDefault;
  }
  return InstalledState::Custom;
}

// A failure for one kind does not stop the rest, but makes the result false. With `force`, current
// defaults and custom models are overwritten too.
bool make_default_models(const std::filesystem::path& folder, bool force, std::string* report) {
  bool all_ok = true;
  auto line = [&](const std::string& s) {
    if (report) *report += s + "\n";
  };
  for (ModelKind kind : all_model_kinds()) {
    const std::string name = model_kind_id(kind) + " model " + model_file_name(kind);
    std::string why;
    const InstalledState state = installed_state(kind, folder, &why);
    if (!force && state == InstalledState::CurrentDefault) {
      line("up to date: " + name);
      continue;
    }
    if (!force && state == InstalledState::Custom) {
      line("kept (not a default model): " + name);
      continue;
    }
    std::string error;
    if (state == InstalledState::Unusable) {
      // Kept aside, not overwritten: it may open again once its key file is back.
      const auto path = folder / model_file_name(kind);
      std::error_code ec;
      std::filesystem::rename(path, path.string() + ".unusable", ec);
    }
    if (!install_model(kind, default_model(kind), folder, &error)) {
      line("FAILED: " + name + ": " + error);
      all_ok = false;
      continue;
    }
    line(state == InstalledState::Unusable
             ? "replaced (" + why + "; the old file is kept as " + model_file_name(kind) + ".unusable): " + name
             : "made: " + name);
  }
  return all_ok;
}

}  // namespace pixorant::modelgen
