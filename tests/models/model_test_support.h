#pragma once
// Shared pieces of the model tests: a temporary folder with its own key file, models
// encrypted into it, and the log lines written while a test runs.

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "models/model_layouts.h"

namespace pixorant::testsupport {

// A fresh folder under the system's temporary folder, removed at the end; the
// process's key file is set to <folder>/keys.ini for its lifetime.
class ModelFolder {
 public:
  explicit ModelFolder(const std::string& tag);
  ~ModelFolder();
  const std::filesystem::path& path() const { return dir_; }
  // Encrypts `onnx_bytes` with the kind's key under the kind's file name; the path.
  std::string install(ModelKind kind, const std::string& onnx_bytes) const;
  // Encrypts `bytes` with `key` into `name`; the path.
  std::string write_token(const std::string& name, const std::string& bytes, const std::string& key) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path old_key_file_;
};

// Collects the log file lines written from construction on (the file the logger
// writes; console output aside).
class LogTail {
 public:
  LogTail();
  std::vector<std::string> lines() const;
  bool contains(const std::string& fragment) const;

 private:
  std::string file_;
  std::uintmax_t start_ = 0;
};

// The cosine of two vectors of the same length.
double cosine(const std::vector<float>& a, const std::vector<float>& b);

// The picture at `path` as 8-bit RGB; empty when it cannot be read.
cv::Mat rgb_picture(const std::string& path);

}  // namespace pixorant::testsupport
