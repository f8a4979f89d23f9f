/*
 * Turns encrypted or plain ONNX bytes into a pool of OpenCV nets and runs them. Loading decrypts,
 * reads the declared tensors with libonnx, checks them against the caller's expectation and only
 * then builds the nets, so a wrong layout is reported before the engine sees the bytes. A run
 * borrows one net under the mutex, works on it without the lock and gives it back on every way
 * out. Load failures come back as a null pointer with a status, run failures as text in the
 * result. The OpenCV thread count is shared by the whole process and is set before the first net
 * is read.
 */
#include "models/onnx_model.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include "core/utils.h"
#include "models/fernet.h"

namespace pixorant {

namespace {

// The longest value, -9223372036854775808, takes 20 characters, so 24 are enough. to_chars writes
// no terminator, hence the length comes from r.ptr.
std::string num(std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// shape and dim_symbols grow together, one entry per axis. An input declared [N,3,224,224] gives
// the shape {-1,3,224,224} and the symbols N, 3, 224, 224. A size of zero or less counts as free
// and shows as "?".
TensorInfo info_of(const onnx::ValueInfoProto& v) {
  TensorInfo t;
  t.name = v.name();
  if (v.has_type() && v.type().has_tensor_type()) {
    const auto& tt = v.type().tensor_type();
    t.elem = static_cast<TensorElem>(tt.elem_type());
    if (tt.has_shape()) {
      t.has_shape = true;
      for (const auto& d : tt.shape().dim()) {
        if (d.has_dim_value() && d.dim_value() > 0) {
          t.shape.push_back(d.dim_value());
          t.dim_symbols.push_back(num(d.dim_value()));
        } else {
          t.shape.push_back(kFreeDim);
          t.dim_symbols.push_back(d.has_dim_param() && !d.dim_param().empty() ? d.dim_param() : "?");
        }
      }
    }
  }
  return t;
}

// Writes the expected side of a message: {kAnyDim, 3, kFixedDim, kFixedDim} becomes
// "[*,3,fixed,fixed]".
std::string shape_text(const std::vector<std::int64_t>& dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) s += ',';
    if (dims[i] == TensorExpectation::kAnyDim) s += '*';
    else if (dims[i] == TensorExpectation::kFixedDim) s += "fixed";
    else s += num(dims[i]);
  }
  return s + "]";
}

}  // namespace

// Goes through m.size because rows and cols are both -1 once a Mat has more than two dimensions.
std::string mat_shape_text(const cv::Mat& m) {
  std::string s = "(";
  for (int i = 0; i < m.dims; ++i) {
    if (i) s += ", ";
    s += std::to_string(m.size[i]);
  }
  return s + ")";
}

namespace {

// Returns an empty string when the tensor fits, else the full message. The element type is checked
// first, so it is enforced even where empty dims leave the shape open.
std::string check_tensor(const std::string& model, const char* role, size_t index, const TensorInfo& t,
                         const TensorExpectation& e) {
  const std::string who = model + ": " + role + " " + num(static_cast<std::int64_t>(index)) + " ('" + t.name + "')";
  if (e.must_be_float && t.elem != TensorElem::Float)
    return who + " must be float, the model declares " + tensor_elem_name(t.elem);
  if (e.dims.empty()) return {};
  if (!t.has_shape) {
    // Without a declared shape only fixed sizes can be refused later, at run time.
    for (auto d : e.dims)
      if (d == TensorExpectation::kFixedDim)
        return who + " must declare a fixed shape " + shape_text(e.dims) + ", the model declares none";
    return {};
  }
  if (t.shape.size() != e.dims.size())
    return who + " must have " + num(static_cast<std::int64_t>(e.dims.size())) + " dimensions " +
           shape_text(e.dims) + ", the model declares " + t.describe();
  for (size_t i = 0; i < e.dims.size(); ++i) {
    const auto want = e.dims[i], have = t.shape[i];
    // For a wanted 640, a declared 640 or a free axis passes and 480 fails. A wanted kFixedDim
    // refuses a free axis. kAnyDim and kFreeDim are both -1 but sit on different sides: one is
    // what the caller wants, the other what the file declares.
    const bool fits = want == TensorExpectation::kAnyDim || (want == TensorExpectation::kFixedDim && have > 0) ||
                      (want >= 0 && (have == want || have == kFreeDim));
    if (!fits)
      return who + " must have the shape " + shape_text(e.dims) + ", the model declares " + t.describe();
  }
  return {};
}

}  // namespace

std::string tensor_elem_name(TensorElem t) {
  switch (t) {
    case TensorElem::Float: return "float";
    case TensorElem::UInt8: return "uint8";
    case TensorElem::Int8: return "int8";
    case TensorElem::UInt16: return "uint16";
    case TensorElem::Int16: return "int16";
    case TensorElem::Int32: return "int32";
    case TensorElem::Int64: return "int64";
    case TensorElem::String: return "string";
    case TensorElem::Bool: return "bool";
    case TensorElem::Float16: return "float16";
    case TensorElem::Double: return "double";
    case TensorElem::UInt32: return "uint32";
    case TensorElem::UInt64: return "uint64";
    default: return "undefined type";
  }
}

std::string TensorInfo::describe() const {
  std::string s = "'" + name + "' " + tensor_elem_name(elem);
  if (!has_shape) return s + " (no shape)";
  s += " [";
  for (size_t i = 0; i < dim_symbols.size(); ++i) {
    if (i) s += ',';
    s += dim_symbols[i];
  }
  return s + "]";
}

// The counts are checked before the loops, which index inputs and outputs by the expectation's
// positions and would otherwise read past the end. The first mismatch found is the one reported.
std::string check_layout(const std::vector<TensorInfo>& inputs, const std::vector<TensorInfo>& outputs,
                         const ModelExpectation& expect) {
  const std::string model = expect.what.empty() ? "model" : expect.what;
  // The larger of the two wins, so a minimum set below the number of listed tensors can't weaken
  // the check.
  const size_t need_in = std::max(expect.min_inputs, expect.inputs.size());
  const size_t need_out = std::max(expect.min_outputs, expect.outputs.size());
  if (inputs.size() < need_in)
    return model + ": needs at least " + num(static_cast<std::int64_t>(need_in)) + " input(s), the model has " +
           num(static_cast<std::int64_t>(inputs.size()));
  if (expect.exact_outputs && outputs.size() != *expect.exact_outputs)
    return model + ": needs exactly " + num(static_cast<std::int64_t>(*expect.exact_outputs)) +
           " outputs, the model has " + num(static_cast<std::int64_t>(outputs.size()));
  if (outputs.size() < need_out)
    return model + ": needs at least " + num(static_cast<std::int64_t>(need_out)) + " output(s), the model has " +
           num(static_cast<std::int64_t>(outputs.size()));
  for (size_t i = 0; i < expect.inputs.size(); ++i)
    if (auto e = check_tensor(model, "input", i, inputs[i], expect.inputs[i]); !e.empty()) return e;
  for (size_t i = 0; i < expect.outputs.size(); ++i)
    if (auto e = check_tensor(model, "output", i, outputs[i], expect.outputs[i]); !e.empty()) return e;
  if (!expect.optional_outputs.empty()) {
    // With two required outputs and one optional, at most three pass, and output 2 is checked
    // against optional_outputs[0].
    const size_t most = expect.outputs.size() + expect.optional_outputs.size();
    if (outputs.size() > most)
      return model + ": needs at most " + num(static_cast<std::int64_t>(most)) + " outputs, the model has " +
             num(static_cast<std::int64_t>(outputs.size()));
    for (size_t i = expect.outputs.size(); i < outputs.size(); ++i)
      if (auto e = check_tensor(model, "output", i, outputs[i], expect.optional_outputs[i - expect.outputs.size()]);
          !e.empty())
        return e;
  }
  return {};
}

bool read_onnx_signature(const unsigned char* data, std::size_t n, std::vector<TensorInfo>& inputs,
                         std::vector<TensorInfo>& outputs, std::string* error, std::string* version) {
  inputs.clear();
  outputs.clear();
  onnx::ModelProto model;
  // ParseFromArray takes an int length, so larger sizes are refused before the cast could change
  // them.
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !model.ParseFromArray(data, static_cast<int>(n)) || !model.has_graph()) {
    if (error) *error = "the bytes are not an ONNX model";
    return false;
  }
  const auto& g = model.graph();
  // ONNX files may list their weights among the graph inputs too. Leaving those out makes the
  // first entry a tensor the caller really has to feed, which the one-argument run() relies on.
  std::set<std::string> initialized;
  for (const auto& t : g.initializer()) initialized.insert(t.name());
  for (const auto& v : g.input())
    if (!initialized.count(v.name())) inputs.push_back(info_of(v));
  for (const auto& v : g.output()) outputs.push_back(info_of(v));
  if (version)
    *version = g.name() + " version " + std::to_string(model.model_version()) + " (" + model.producer_name() + " " +
               model.producer_version() + ")";
  // The parsed graph holds the weights too; clear them before the message frees them.
  for (auto& t : *model.mutable_graph()->mutable_initializer()) {
    auto* raw = t.mutable_raw_data();
    secure_wipe(raw->data(), raw->size());
    if (t.float_data_size()) secure_wipe(t.mutable_float_data()->mutable_data(), sizeof(float) * t.float_data_size());
  }
  return true;
}

// An empty text means the backend is there; load_plain turns that emptiness into on_cuda_.
std::string OnnxModel::cuda_unavailable_reason() {
  for (const auto& [backend, target] : cv::dnn::getAvailableBackends())
    if (backend == cv::dnn::DNN_BACKEND_CUDA) return {};
  return "this OpenCV build has no CUDA backend";
}

std::unique_ptr<OnnxModel> OnnxModel::load_encrypted(const std::string& path, std::string_view fernet_key,
                                                     const ModelExpectation& expect, const Options& options,
                                                     LoadStatus* status) {
  SecureBytes plain;
  const DecryptStatus d = decrypt_file(path, fernet_key, plain);
  if (!d.ok()) {
    if (status) {
      // Indexed by the numeric value of DecryptFailure, so the entries must keep that enum's
      // order: BadToken is 4 and picks the fifth one.
      static constexpr LoadFailure map[] = {LoadFailure::None, LoadFailure::FileMissing, LoadFailure::FileUnreadable,
                                            LoadFailure::BadKey, LoadFailure::BadToken};
      *status = {map[static_cast<int>(d.kind)], d.message};
    }
    return nullptr;
  }
  // `plain` outlives this call, which reads the nets straight from its bytes, and is wiped as the
  // function returns.
  return load_plain(plain.data(), plain.size(), expect, options, status);
}

std::unique_ptr<OnnxModel> OnnxModel::load_plain(const unsigned char* data, std::size_t n,
                                                 const ModelExpectation& expect, const Options& options,
                                                 LoadStatus* status) {
  auto fail = [&](LoadFailure k, std::string m) -> std::unique_ptr<OnnxModel> {
    if (status) *status = {k, std::move(m)};
    return nullptr;
  };
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<OnnxModel> m(new OnnxModel());
  std::string why;
  if (!read_onnx_signature(data, n, m->inputs_, m->outputs_, &why, &m->version_)) return fail(LoadFailure::NotOnnx, why);
  if (auto e = check_layout(m->inputs_, m->outputs_, expect); !e.empty()) return fail(LoadFailure::Layout, e);

  apply_inference_threads_once();
  // A request of 0 gives one net and 100 gives 64; concurrency() reports the resulting count.
  const int count = std::clamp(options.concurrency, 1, 64);
  if (options.try_cuda) {
    m->cuda_note_ = cuda_unavailable_reason();
    m->on_cuda_ = m->cuda_note_.empty();
  }
  // Every net is read from the same bytes; with a net for each processor they are
  // read at once, each on a thread of its own.
  std::vector<cv::dnn::Net> nets(static_cast<std::size_t>(count));
  std::vector<std::string> errors(static_cast<std::size_t>(count));
  // Each call writes only its own slot of nets and errors, both sized beforehand, so the threads
  // need no lock. Exceptions are turned into text here so that they don't leave a worker thread.
  const auto read_net = [&](std::size_t i) {
    try {
      cv::dnn::Net net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(data), n);
      if (net.empty()) {
        errors[i] = "the inference engine accepted no layers";
        return;
      }
      if (m->on_cuda_) {
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_CUDA);
        net.setPreferableTarget(cv::dnn::DNN_TARGET_CUDA);
      } else {
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
      }
      nets[i] = std::move(net);
    } catch (const std::exception& e) {
      errors[i] = e.what();
      // An empty entry means success below, so a failure without text must be given one.
      if (errors[i].empty()) errors[i] = "the inference engine failed";
    }
  };
  // The first alone: it sets up what the engine sets up once.
  read_net(0);
  // Skipped when the first net failed. For four nets this asks for three tasks, and i + 1 maps 0
  // to 2 onto nets 1 to 3.
  if (errors[0].empty()) run_in_parallel(nets.size() - 1, [&](std::size_t i) { read_net(i + 1); });
  for (const std::string& e : errors)
    if (!e.empty()) return fail(LoadFailure::Engine, e);
  try {
    for (cv::dnn::Net& net : nets) {
      // nets_ and free_ must stay equally long, since a slot number found in one indexes the
      // other.
      m->nets_.push_back(std::move(net));
      m->free_.push_back(true);
    }
  } catch (const std::exception& e) {
    return fail(LoadFailure::Engine, e.what());
  }
  // Clears what an earlier attempt left in the same status, such as the first try in
  // load_detector_model.
  if (status) *status = {};
  return m;
}

OnnxModel::~OnnxModel() = default;

std::vector<std::string> OnnxModel::input_names() const {
  std::vector<std::string> v;
  for (const auto& t : inputs_) v.push_back(t.name);
  return v;
}

std::vector<std::string> OnnxModel::output_names() const {
  std::vector<std::string> v;
  for (const auto& t : outputs_) v.push_back(t.name);
  return v;
}

RunResult OnnxModel::run(const cv::Mat& input) const {
  if (inputs_.empty()) return {{}, "the model has no input"};
  return run({{inputs_.front().name, input}}, {});
}

// Feeds are checked before a net is borrowed, so a bad one neither waits for the pool nor holds a
// slot.
RunResult OnnxModel::run(const std::vector<std::pair<std::string, cv::Mat>>& feeds,
                         const std::vector<std::string>& names) const {
  RunResult r;
  const std::vector<std::string> wanted = names.empty() ? output_names() : names;
  if (wanted.empty()) {
    r.error = "the model declares no output";
    return r;
  }
  for (const auto& [name, blob] : feeds) {
    if (blob.empty()) {
      r.error = "the input '" + name + "' is empty";
      return r;
    }
    if (blob.depth() != CV_32F) {
      r.error = "the input '" + name + "' must hold 32-bit floats";
      return r;
    }
  }
  // Borrow a free net; every net serves one run at a time.
  size_t slot = 0;
  {
    std::unique_lock lk(mutex_);
    // The predicate is tested again after each wake-up, and the mutex stays held until the slot is
    // marked taken, so two runs can't pick the same net.
    cv_.wait(lk, [&] { return std::find(free_.begin(), free_.end(), true) != free_.end(); });
    slot = static_cast<size_t>(std::find(free_.begin(), free_.end(), true) - free_.begin());
    free_[slot] = false;
  }
  // Gives the slot back on every exit, including the early return and a throw; a slot never
  // returned would shrink the pool for good. The lock ends before the notify, so the woken thread
  // can take it. One freed net serves one waiter, so notify_one is enough.
  struct Return {
    const OnnxModel* m;
    size_t slot;
    ~Return() {
      {
        std::lock_guard lk(m->mutex_);
        m->free_[slot] = true;
      }
      m->cv_.notify_one();
    }
  } give_back{this, slot};

  try {
    cv::dnn::Net& net = nets_[slot];
    for (const auto& [name, blob] : feeds) net.setInput(blob, name);
    std::vector<cv::Mat> outs;
    // The outputs come back in the order of `wanted`, which lets callers match them by position.
    net.forward(outs, wanted);
    if (outs.size() != wanted.size()) {
      r.error = "the inference engine returned " + num(static_cast<std::int64_t>(outs.size())) + " outputs for " +
                num(static_cast<std::int64_t>(wanted.size())) + " names";
      return r;
    }
    // forward() reuses its buffers on the next run: keep copies only.
    r.outputs.reserve(outs.size());
    for (const auto& o : outs) r.outputs.push_back(o.clone());
    // The feeds stay set: every run sets all of its own before forward(), and
    // clearing them would change the input shape, making the engine rebuild the
    // whole net on every run.
  } catch (const cv::Exception& e) {
    // Copies made before the failure are dropped, so a failed run doesn't hand out part of its
    // outputs.
    r.outputs.clear();
    r.error = e.what();
  } catch (const std::exception& e) {
    r.outputs.clear();
    r.error = e.what();
  }
  return r;
}

// 16 processors give {8, 2}, 8 give {4, 2}, and 7 or fewer give {1, 1}.
InferenceThreads inference_threads_for(int p) {
  if (p >= 8) return {p / 2, 2};
  return {1, 1};
}

int apply_inference_threads_once() {
  // A function-local static is initialized once even when several threads arrive together, and
  // later calls return the stored number. hardware_concurrency() may answer 0 when it doesn't
  // know, which is taken as one processor.
  static const int count = [] {
    const unsigned hw = std::thread::hardware_concurrency();
    const int n = inference_threads_for(static_cast<int>(hw ? hw : 1)).intra_op;
    cv::setNumThreads(n);
    return n;
  }();
  return count;
}

void set_inference_threads(int threads) {
  // Runs the rule first so that a model loaded later finds it already applied and doesn't
  // overwrite the count set here.
  apply_inference_threads_once();
  cv::setNumThreads(std::max(threads, 1));
}

}  // namespace pixorant
