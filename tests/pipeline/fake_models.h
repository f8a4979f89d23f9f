/*
 * Implements the pipeline's model interfaces without running a network. A test sets up the
 * factory's callbacks and failure texts, the pipeline then asks the factory for its models, and
 * the test reads back what each fake recorded through the raw pointers the factory keeps. Detector
 * callbacks are copied when a detector is built, so they must be set before that, while the
 * embedder's hooks can still be set afterwards through its pointer. Detection threads may call one
 * fake at the same time, so calls are recorded under a mutex or counted atomically, and callbacks
 * run outside the lock.
 */
#pragma once
// Stand-in models for the pipeline tests: scripted detectors and a feature model
// whose vectors describe the crop they came from, so tests can follow every crop.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "pipeline/image_feature_detector.h"
#include "pipeline/pipeline_models.h"

namespace pixorant::testing {

// A picture whose first pixel's red value tells which picture it is.
inline cv::Mat tagged_picture(int tag, int w = 64, int h = 48) {
  // Every pixel carries the tag, so a crop from anywhere in the picture still has it. Tags must be
  // 0 to 255, because the 8-bit channel saturates: 300 would read back as 255.
  cv::Mat m(h, w, CV_8UC3, cv::Scalar(tag, 100, 50));
  return m;
}
// Needs a non-empty 8-bit, three-channel picture, since at() does not reliably check this.
inline int tag_of(const cv::Mat& m) { return m.at<cv::Vec3b>(0, 0)[0]; }

struct ForwardCall {
  // Copying a cv::Mat shares its pixels, so a record keeps the buffer alive but is no snapshot of
  // it.
  cv::Mat origin;
  cv::Mat input;
  std::optional<std::string> cid;
  bool sub_class = false;
};

class FakeProductDetector : public ProductDetectorModel {
 public:
  using Fn = std::function<PipelineOutcome<ProductForward>(const cv::Mat&, const cv::Mat&,
                                                           const std::optional<std::string>&, bool)>;
  explicit FakeProductDetector(Fn fn) : fn_(std::move(fn)) {}
  PipelineOutcome<ProductForward> forward(const cv::Mat& origin_img, const cv::Mat& img_input,
                                          const std::optional<std::string>& cid, bool sub_class) override {
    {
      // The lock ends before fn_ runs, so a callback that sleeps does not hold up other threads'
      // calls.
      std::lock_guard lock(mutex_);
      calls_.push_back({origin_img, img_input, cid, sub_class});
    }
    return fn_(origin_img, img_input, cid, sub_class);
  }
  // Returns a copy made under the lock, so the caller can walk it while forward() is still
  // appending.
  std::vector<ForwardCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Fn fn_;
  mutable std::mutex mutex_;
  std::vector<ForwardCall> calls_;
};

class FakeBoxDetector : public BoxDetectorModel {
 public:
  using Fn = std::function<BoxesAndCoord(const cv::Mat&)>;
  explicit FakeBoxDetector(Fn fn) : fn_(std::move(fn)) {}
  BoxesAndCoord predict(const cv::Mat& img) override {
    ++calls;
    return fn_(img);
  }
  std::atomic<int> calls{0};

 private:
  Fn fn_;
};

// Vector k of a call: [width, height, tag, face flag, 0, ...] of input k, `dim` wide.
class FakeEmbedder : public EmbeddingModel {
 public:
  FakeEmbedder(int dim, bool face) : dim_(dim), face_(face) {}
  FeatureResult predict(const std::vector<cv::Mat>& imgs, bool, std::optional<bool>) override {
    std::vector<cv::Mat> copy = imgs;
    int call = 0;
    {
      std::lock_guard lock(mutex_);
      // The size before the push is this call's number, counted from 0 in the order threads get
      // the lock.
      call = static_cast<int>(call_sizes.size());
      call_sizes.push_back(static_cast<int>(imgs.size()));
      inputs.push_back(copy);
    }
    // A call made to fail has already been recorded, so call_sizes counts it too.
    if (fail_call && fail_call(call)) return std::string("model run failed in call ") + std::to_string(call);
    FeatureVectors out;
    for (const auto& m : imgs) {
      // One empty picture fails the whole call, and the vectors made so far are dropped.
      if (m.empty() || m.cols == 0 || m.rows == 0) return std::string("empty picture");
      int d = dim_;
      // A result of 0 or less keeps dim_. Any width used must be at least 4, as four elements are
      // written below unchecked.
      if (width_for && width_for(m) > 0) d = width_for(m);
      std::vector<float> v(static_cast<size_t>(d), 0.0f);
      v[0] = static_cast<float>(m.cols);
      v[1] = static_cast<float>(m.rows);
      v[2] = static_cast<float>(tag_of(m));
      v[3] = face_ ? 1.0f : 0.0f;
      out.push_back(std::move(v));
    }
    return out;
  }
  FeatureResult predict_batch(const cv::Mat& batch, bool, std::optional<bool>) override {
    {
      std::lock_guard lock(mutex_);
      batch_calls.push_back(batch);
    }
    if (batch_result) return batch_result(batch);
    FeatureVectors out;
    // The first dimension is the number of pictures: a 3 x 3 x 8 x 8 batch gives three vectors
    // starting 0, 1 and 2.
    for (int i = 0; i < batch.size[0]; ++i) {
      std::vector<float> v(static_cast<size_t>(dim_), 0.0f);
      v[0] = static_cast<float>(i);
      v[1] = 0.25f;
      out.push_back(std::move(v));
    }
    return out;
  }

  std::function<bool(int)> fail_call;
  std::function<int(const cv::Mat&)> width_for;
  std::function<FeatureResult(const cv::Mat&)> batch_result;
  // Guards the three records below. Tests read them directly, so they should do so only once the
  // calls have returned.
  std::mutex mutex_;
  std::vector<int> call_sizes;
  std::vector<std::vector<cv::Mat>> inputs;
  std::vector<cv::Mat> batch_calls;

 private:
  int dim_;
  bool face_;
};

// Hands out the fakes above and counts what was built.
class FakeFactory : public PipelineModelFactory {
 public:
  int dim = 512;
  // By default one item spans the whole picture, in the order left, right, top, bottom: a 100 x 80
  // picture gives "0,100,0,80,0,0".
  FakeProductDetector::Fn product_fn = [](const cv::Mat& origin, const cv::Mat&, const std::optional<std::string>&,
                                          bool) {
    return PipelineOutcome<ProductForward>::success(
        {"0," + std::to_string(origin.cols) + ",0," + std::to_string(origin.rows) + ",0,0", std::nullopt});
  };
  FakeBoxDetector::Fn jewelry_fn = [](const cv::Mat&) { return BoxesAndCoord{}; };
  FakeBoxDetector::Fn face_fn = [](const cv::Mat&) { return BoxesAndCoord{{}, std::string()}; };
  // A non-empty text makes the matching method below fail with that text as its error.
  std::string fail_feature, fail_face_rec, fail_product, fail_jewelry, fail_face_det;

  std::vector<std::string> built;  // "fe:<path>", "dt:<path>", ...
  // These pointers do not own the models: each is null until its model is built, and dangles once
  // the pipeline destroys it.
  FakeEmbedder* fe = nullptr;
  FakeEmbedder* face_rec = nullptr;
  FakeProductDetector* dt = nullptr;
  FakeBoxDetector* dt_d = nullptr;
  FakeBoxDetector* face_det = nullptr;

  PipelineOutcome<std::unique_ptr<EmbeddingModel>> feature_model(const std::string& path, bool is_face,
                                                                 int input_size) override {
    // Noted before the failure check, so refused requests are listed too. Entries for feature
    // models also end in the input size, as in "fe:<path>:224".
    built.push_back(std::string(is_face ? "face_rec:" : "fe:") + path + ":" + std::to_string(input_size));
    const std::string& fail = is_face ? fail_face_rec : fail_feature;
    if (!fail.empty()) return PipelineOutcome<std::unique_ptr<EmbeddingModel>>::failure(fail);
    auto m = std::make_unique<FakeEmbedder>(dim, is_face);
    (is_face ? face_rec : fe) = m.get();
    return PipelineOutcome<std::unique_ptr<EmbeddingModel>>::success(std::move(m));
  }
  PipelineOutcome<std::unique_ptr<ProductDetectorModel>> product_detector(const std::string& path) override {
    built.push_back("dt:" + path);
    if (!fail_product.empty()) return PipelineOutcome<std::unique_ptr<ProductDetectorModel>>::failure(fail_product);
    // Copies product_fn as it is now; changing it later does not affect this detector.
    auto m = std::make_unique<FakeProductDetector>(product_fn);
    dt = m.get();
    return PipelineOutcome<std::unique_ptr<ProductDetectorModel>>::success(std::move(m));
  }
  PipelineOutcome<std::unique_ptr<BoxDetectorModel>> jewelry_detector(const std::string& path) override {
    built.push_back("dt_d:" + path);
    if (!fail_jewelry.empty()) return PipelineOutcome<std::unique_ptr<BoxDetectorModel>>::failure(fail_jewelry);
    auto m = std::make_unique<FakeBoxDetector>(jewelry_fn);
    dt_d = m.get();
    return PipelineOutcome<std::unique_ptr<BoxDetectorModel>>::success(std::move(m));
  }
  PipelineOutcome<std::unique_ptr<BoxDetectorModel>> face_detector(const std::string& path) override {
    built.push_back("face_det:" + path);
    if (!fail_face_det.empty()) return PipelineOutcome<std::unique_ptr<BoxDetectorModel>>::failure(fail_face_det);
    auto m = std::make_unique<FakeBoxDetector>(face_fn);
    face_det = m.get();
    return PipelineOutcome<std::unique_ptr<BoxDetectorModel>>::success(std::move(m));
  }
};

}  // namespace pixorant::testing
