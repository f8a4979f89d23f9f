#include "models/feature_extract.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "core/logger.h"
#include "core/utils.h"
#include "imaging/model_inputs.h"
#include "models/fernet.h"
#include "models/model_layouts.h"
#include "models/onnx_model.h"

namespace pixorant {

std::unique_ptr<FeatureExtract> FeatureExtract::create(const std::string& onnx_path, bool face_rec, int input_size,
                                                       int concurrency, std::string* error) {
  auto set_error = [&](const std::string& e) {
    if (error) *error = e;
  };
  std::unique_ptr<FeatureExtract> fe(new FeatureExtract());
  fe->onnx_path_ = onnx_path;
  fe->face_rec_ = face_rec;
  fe->input_size_ = input_size;
  const AppLog& log = Logger().get_logger();

  std::string key, why;
  if (!model_key(face_rec ? ModelKind::FaceFeature : ModelKind::Feature, key, why)) {
    set_error(why);
    return nullptr;
  }
  if (!Fernet::from_key(key, &why)) {
    set_error(why);
    return nullptr;
  }
  LoadStatus st;
  // The CUDA attempt first; this build's OpenCV may have no CUDA backend, then the
  // CPU takes over.
  fe->model_ = OnnxModel::load_encrypted(onnx_path, key, feature_model_expectation(input_size),
                                         {concurrency, true}, &st);
  if (!fe->model_) {
    if (st.kind == LoadFailure::FileMissing) log.error("Model file not found");
    else log.error("Failed to load model: " + st.message);
    set_error(st.kind == LoadFailure::FileMissing ? "Model file not found" : st.message);
    return nullptr;
  }
  if (fe->model_->on_cuda()) {
    log.info("Using GPU");
  } else {
    log.info("GPU not available or incompatible, falling back to CPU. Error: " + fe->model_->cuda_note());
    log.info("Using CPU");
  }
  // Vectors of different models do not compare: the log says which one made them.
  log.info(std::string(face_rec ? "Face feature" : "Feature") + " model: " + fe->model_->version());
  fe->input_names_ = fe->model_->input_names();
  fe->output_names_ = fe->model_->output_names();
  fe->input_shape_ = fe->model_->inputs().front().shape;
  return fe;
}

bool FeatureExtract::transform_picture(const cv::Mat& img, int size, cv::Mat& out, std::string* error) {
  return transform_picture(img, size, false, out, error);
}

bool FeatureExtract::transform_picture(const cv::Mat& img, int size, bool colour, cv::Mat& out, std::string* error) {
  out.release();
  if (size <= 0) {
    if (error) *error = "bad input size";
    return false;
  }
  cv::Mat picture = img;
  // Transparency plays no part in the grey value.
  if (!img.empty() && img.dims == 2 && img.depth() == CV_8U && img.channels() == 4)
    cv::cvtColor(img, picture, cv::COLOR_RGBA2RGB);
  // The scan's batches make their inputs with the same function, so a picture gives
  // the same vector on the scan road and the query road.
  ModelInput m = make_feature_input(picture, size, colour);
  if (!m.ok()) {
    if (error) *error = m.error.empty() ? std::string("the picture cannot be prepared") : m.error;
    return false;
  }
  out = m.input;
  return true;
}

cv::Mat FeatureExtract::transform(const cv::Mat& img) const {
  cv::Mat out;
  transform_picture(img, input_size_, out);
  return out;
}

bool FeatureExtract::read_images(const std::vector<cv::Mat>& imgs, cv::Mat& batch, std::string* error) const {
  // Timed like the other steps, but a picture that cannot be taken ends it with no
  // timing line of its own.
  const auto start = std::chrono::steady_clock::now();
  const bool ok = [&] {
    batch.release();
    if (imgs.empty()) return true;
    const int s = input_size_;
    const int dims[] = {static_cast<int>(imgs.size()), 3, s, s};
    cv::Mat all(4, dims, CV_32F);
    const size_t per = static_cast<size_t>(3) * s * s;
    for (size_t i = 0; i < imgs.size(); ++i) {
      cv::Mat one;
      std::string why;
      if (!transform_picture(imgs[i], s, one, &why)) {
        if (error) *error = "picture " + std::to_string(i) + ": " + why;
        return false;
      }
      std::memcpy(all.ptr<float>() + i * per, one.ptr<float>(), per * sizeof(float));
    }
    batch = all;
    return true;
  }();
  if (ok) print_timing_line("read_images", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return ok;
}

FeatureRows FeatureExtract::run_batch(const cv::Mat& batch) const {
  FeatureRows r;
  const int s = input_size_;
  if (batch.empty() || batch.dims != 4 || batch.size[1] != 3 || batch.size[2] != s || batch.size[3] != s ||
      batch.type() != CV_32F) {
    r.error = "the model takes a float batch of shape (N, 3, " + std::to_string(s) + ", " + std::to_string(s) +
              "), got " + (batch.empty() ? std::string("an empty array") : mat_shape_text(batch));
    return r;
  }
  const int n = batch.size[0];
  const int nets = std::clamp(model_->concurrency(), 1, n);
  if (nets == 1) return run_rows(batch);
  // The rows of a batch are independent: several nets with rows of their own finish
  // sooner than one net whose threads share each operation. Every net gets a part,
  // the parts differing by one row at most (8 rows on 7 nets: 2, 1, 1, 1, 1, 1, 1).
  std::vector<FeatureRows> parts(static_cast<std::size_t>(nets));
  const auto run_part = [&](std::size_t p) {
    const int part = static_cast<int>(p);
    const int from = part * (n / nets) + std::min(part, n % nets);
    const int rows = n / nets + (part < n % nets ? 1 : 0);
    const cv::Range ranges[4] = {cv::Range(from, from + rows), cv::Range::all(), cv::Range::all(), cv::Range::all()};
    parts[p] = run_rows(batch(ranges));
  };
  run_in_parallel(parts.size(), run_part);
  for (FeatureRows& part : parts) {
    if (!part.ok()) return part;
    for (auto& row : part.rows) r.rows.push_back(std::move(row));
  }
  return r;
}

FeatureRows FeatureExtract::run_rows(const cv::Mat& batch) const {
  FeatureRows r;
  RunResult run = model_->run(batch.isContinuous() ? batch : batch.clone());
  if (!run.ok()) {
    r.error = run.error;
    return r;
  }
  const cv::Mat& out = run.outputs.front();
  if (out.dims != 2 || out.size[0] != batch.size[0] || out.type() != CV_32F) {
    r.error = "the model gave an output of shape " + mat_shape_text(out) + " for " + std::to_string(batch.size[0]) +
              " picture(s)";
    return r;
  }
  r.rows.reserve(out.size[0]);
  for (int i = 0; i < out.size[0]; ++i) {
    const float* p = out.ptr<float>(i);
    r.rows.emplace_back(p, p + out.size[1]);
  }
  return r;
}

FeatureRows FeatureExtract::predict(const std::vector<cv::Mat>& imgs, bool main_body) const {
  return timed_call("predict", [&] {
    FeatureRows r;
    std::string why;
    cv::Mat batch;
    if (!main_body) {
      why = "a list of pictures can only be run when it is read (main_body)";
    } else if (!read_images(imgs, batch, &why)) {
      // why is set
    } else if (batch.empty()) {
      why = "the model takes a float batch of shape (N, 3, " + std::to_string(input_size_) + ", " +
            std::to_string(input_size_) + "), got an empty array";
    } else {
      r = run_batch(batch);
      if (r.ok()) return r;
      why = *r.error;
    }
    app_log().error("Error during prediction: " + why);
    r.rows.clear();
    r.error = why;
    return r;
  });
}

FeatureRows FeatureExtract::predict(const cv::Mat& img_or_batch) const {
  return timed_call("predict", [&] {
    FeatureRows r;
    if (img_or_batch.dims == 4) {
      r = run_batch(img_or_batch);
    } else {
      cv::Mat one;
      std::string why;
      if (!transform_picture(img_or_batch, input_size_, one, &why)) {
        r.error = why;
      } else {
        const int dims[] = {1, 3, input_size_, input_size_};
        r = run_batch(one.reshape(1, 4, dims));
      }
    }
    if (!r.ok()) app_log().error("Error during prediction: " + *r.error);
    return r;
  });
}

void FeatureExtract::warm_up() const {
  // As a single picture: a list is only run when it is read.
  predict(cv::Mat(input_size_, input_size_, CV_8UC3, cv::Scalar::all(0)));
}

}  // namespace pixorant
