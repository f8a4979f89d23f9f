#pragma once
// One ONNX model run through OpenCV DNN. The graph's declared inputs and outputs
// are read with libonnx (OpenCV does not report them faithfully and reorders its
// outputs), checked against what the caller decodes, and every run asks for the
// outputs by name and hands back deep copies. A cv::dnn::Net must never run on two
// threads at once, so the model keeps one net per caller that may run at the same
// time (the concurrency the owner declares) and lends them out.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

namespace pixorant {

// Element types as ONNX numbers them (TensorProto.DataType).
enum class TensorElem : int {
  Undefined = 0, Float = 1, UInt8 = 2, Int8 = 3, UInt16 = 4, Int16 = 5, Int32 = 6, Int64 = 7,
  String = 8, Bool = 9, Float16 = 10, Double = 11, UInt32 = 12, UInt64 = 13,
};
std::string tensor_elem_name(TensorElem t);

// A dimension of a declared shape: a fixed size, or free (symbolic or missing).
constexpr std::int64_t kFreeDim = -1;

// A graph input or output as the model file declares it.
struct TensorInfo {
  std::string name;
  TensorElem elem = TensorElem::Undefined;
  std::vector<std::int64_t> shape;  // kFreeDim for a free dimension
  bool has_shape = false;           // false when the file declares no shape at all
  // "name float [N,3,224,224]" (free dimensions as their symbol, or "?").
  std::vector<std::string> dim_symbols;
  std::string describe() const;
};

// What a caller needs of one declared tensor.
struct TensorExpectation {
  // Per axis: kAnyDim accepts anything, kFixedDim any fixed positive size, a
  // number n >= 0 exactly n or a free dimension (which the caller then feeds or
  // checks at run time).
  static constexpr std::int64_t kAnyDim = -1;
  static constexpr std::int64_t kFixedDim = -2;
  std::vector<std::int64_t> dims;  // its length is the required rank; empty: any rank
  bool must_be_float = true;
};

struct ModelExpectation {
  std::string what;  // "feature model", for messages
  std::vector<TensorExpectation> inputs;   // checked against the first inputs, in order
  std::vector<TensorExpectation> outputs;  // checked against the first outputs, in order
  std::size_t min_inputs = 1;
  std::size_t min_outputs = 1;
  std::optional<std::size_t> exact_outputs;  // a model that must give exactly this many
  // Outputs a model may give after `outputs`, checked where it gives them; with
  // these a model gives at most outputs.size() + optional_outputs.size().
  std::vector<TensorExpectation> optional_outputs;
};

// Checks `infos` against `expect`; empty when they fit, else one line naming the
// model, the tensor and what differs.
std::string check_layout(const std::vector<TensorInfo>& inputs, const std::vector<TensorInfo>& outputs,
                         const ModelExpectation& expect);

// Why a load failed.
enum class LoadFailure { None, FileMissing, FileUnreadable, BadKey, BadToken, NotOnnx, Layout, Engine };
struct LoadStatus {
  LoadFailure kind = LoadFailure::None;
  std::string message;
  bool ok() const { return kind == LoadFailure::None; }
};

// The result of one run: the outputs in the graph's declared order (each a deep
// copy, safe to keep), or the error text.
// An array's shape as "(1, 512)", for error texts about unexpected outputs.
std::string mat_shape_text(const cv::Mat& m);

struct RunResult {
  std::vector<cv::Mat> outputs;
  std::string error;
  bool ok() const { return error.empty(); }
};

// Reads the declared inputs (graph inputs that are not initializers) and outputs of
// serialized ONNX bytes; false with `error` set when the bytes are not a model.
// `version`, when given, receives what OnnxModel::version() reports.
bool read_onnx_signature(const unsigned char* data, std::size_t n, std::vector<TensorInfo>& inputs,
                         std::vector<TensorInfo>& outputs, std::string* error, std::string* version = nullptr);

class OnnxModel {
 public:
  struct Options {
    int concurrency = 1;     // how many threads may run the model at the same time
    bool try_cuda = false;   // ask for the CUDA backend first (falls back to the CPU)
  };

  // Reads the encrypted file at `path`, decrypts it in memory with `fernet_key`,
  // checks the layout and builds the nets. nullptr with `status` filled on failure
  // ("Model file not found" for a missing file). The plain bytes are wiped before
  // this returns.
  static std::unique_ptr<OnnxModel> load_encrypted(const std::string& path, std::string_view fernet_key,
                                                   const ModelExpectation& expect, const Options& options,
                                                   LoadStatus* status);
  // The same from plain ONNX bytes (the encryption tool and tests).
  static std::unique_ptr<OnnxModel> load_plain(const unsigned char* data, std::size_t n,
                                               const ModelExpectation& expect, const Options& options,
                                               LoadStatus* status);

  const std::vector<TensorInfo>& inputs() const { return inputs_; }
  const std::vector<TensorInfo>& outputs() const { return outputs_; }
  std::vector<std::string> input_names() const;
  std::vector<std::string> output_names() const;
  int concurrency() const { return static_cast<int>(nets_.size()); }
  // True when the nets run on the CUDA backend; the text of why not otherwise.
  bool on_cuda() const { return on_cuda_; }
  const std::string& cuda_note() const { return cuda_note_; }
  // What the file says it is: "<graph name> version <model version> (<producer>
  // <producer version>)", so that a log tells which model made the vectors.
  const std::string& version() const { return version_; }

  // Feeds `input` (an N-dimensional float blob, e.g. N×C×H×W) under the first
  // input's name and returns every declared output. Blocks while all nets are busy.
  RunResult run(const cv::Mat& input) const;
  // Named feeds and a chosen set of outputs (in the given order); empty `names`
  // asks for every declared output.
  RunResult run(const std::vector<std::pair<std::string, cv::Mat>>& feeds,
                const std::vector<std::string>& names = {}) const;

  // Whether the CUDA backend could be used in this build, and if not why.
  static std::string cuda_unavailable_reason();

  ~OnnxModel();
  OnnxModel(const OnnxModel&) = delete;
  OnnxModel& operator=(const OnnxModel&) = delete;

 private:
  OnnxModel() = default;
  std::vector<TensorInfo> inputs_, outputs_;
  bool on_cuda_ = false;
  std::string cuda_note_;
  std::string version_;

  // The pool: nets_[i] is free when free_[i].
  mutable std::vector<cv::dnn::Net> nets_;
  mutable std::vector<bool> free_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
};

// Inference threads. The rule of the feature model: with P logical processors,
// P >= 8 gives P / 2 threads inside an operation and 2 between operations, else 1
// and 1. OpenCV has one process-wide thread count, so the process takes the
// in-operation count once, when the first model loads.
struct InferenceThreads {
  int intra_op = 1;
  int inter_op = 1;
};
InferenceThreads inference_threads_for(int logical_processors);
// Applies the rule for this machine once per process; later calls do nothing.
// Returns the thread count in force.
int apply_inference_threads_once();
// Sets the process's OpenCV thread count from now on (after the rule's first
// application): a process whose nets each take rows of their own wants 1.
void set_inference_threads(int threads);

}  // namespace pixorant
