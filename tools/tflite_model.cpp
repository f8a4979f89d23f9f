/*
 * Parses the bytes of a TensorFlow Lite flatbuffer into a Model that owns its data: tensors, the
 * graph's inputs and outputs, and operators with their options. Reader checks tables, vectors and
 * strings against the buffer's bounds as read_model reaches them, and its one verifier is shared
 * by those reads. read_model works in a fixed order, since later parts refer to earlier ones by
 * index: operator codes, buffers, tensors, then operators. Tensors whose buffer holds bytes are
 * decoded to floats on the way, and a DEQUANTIZE of such a constant is folded into its output
 * tensor. Malformed or unsupported input ends in a FormatError.
 */
#include "tflite_model.h"

#include <flatbuffers/flatbuffers.h>

#include <array>
#include <cstring>
#include <map>

#include "import_common.h"  // half_to_float

namespace pixorant::modelgen::tflite {

namespace {

using flatbuffers::Offset;
using flatbuffers::Table;
using flatbuffers::Vector;

// Field slots of the schema's tables (vtable entry = 4 + 2 * slot).
namespace model_field { enum { version, operator_codes, subgraphs, description, buffers }; }
namespace opcode_field { enum { deprecated_builtin_code, custom_code, version, builtin_code }; }
namespace subgraph_field { enum { tensors, inputs, outputs, operators, name }; }
namespace tensor_field { enum { shape, type, buffer, name, quantization }; }
namespace quant_field { enum { min, max, scale, zero_point, details_type, details, quantized_dimension }; }
namespace buffer_field { enum { data, offset, size }; }
namespace operator_field { enum { opcode_index, inputs, outputs, builtin_options_type, builtin_options }; }
namespace conv_field { enum { padding, stride_w, stride_h, activation, dilation_w, dilation_h }; }
namespace depthwise_field { enum { padding, stride_w, stride_h, depth_multiplier, activation, dilation_w, dilation_h }; }
namespace pool_field { enum { padding, stride_w, stride_h, filter_w, filter_h, activation }; }
namespace concat_field { enum { axis, activation }; }
namespace add_field { enum { activation }; }
namespace reshape_field { enum { new_shape }; }
namespace resize_field { enum { new_height, new_width, align_corners, half_pixel_centers }; }

// The position of a name in the enums above is its slot, so names that are not read still hold
// their place and must stay. For example activation is slot 3 of a convolution (byte 10 of the
// vtable) but slot 4 of a depthwise one (byte 12), because depth_multiplier comes before it.
constexpr flatbuffers::voffset_t slot(int field) { return static_cast<flatbuffers::voffset_t>(4 + 2 * field); }

// Reads tables of one buffer, verifying each before use.
class Reader {
 public:
  // Keeps pointers into `bytes` and copies nothing, so the string must outlive the reader and
  // every Table or Vector pointer obtained from it.
  explicit Reader(const std::string& bytes)
      : data_(reinterpret_cast<const std::uint8_t*>(bytes.data())),
        size_(bytes.size()),
        verifier_(data_, bytes.size(), flatbuffers::Verifier::Options{}) {}

  // The identifier occupies bytes 4 to 7, after the 4-byte root offset, so fewer than 8 bytes
  // cannot be tested for it.
  const Table* root() {
    if (size_ < 8 || !flatbuffers::BufferHasIdentifier(data_, "TFL3"))
      throw FormatError("not a TensorFlow Lite model (no TFL3 flatbuffer)");
    // The root offset comes from the file. It has to be bounded before GetRoot turns it into a
    // pointer, because checked() already reads through that pointer.
    if (flatbuffers::ReadScalar<flatbuffers::uoffset_t>(data_) >= size_) fail("the root");
    return checked(flatbuffers::GetRoot<Table>(data_));
  }

  // A FlatBuffers writer normally leaves out a field that equals its schema default, so an absent
  // field is no error: it passes the verification and yields `fallback`, which therefore has to be
  // the schema's default.
  template <typename T>
  T scalar(const Table* t, int field, T fallback) {
    if (!t->VerifyField<T>(verifier_, slot(field), sizeof(T))) fail("a field");
    return t->GetField<T>(slot(field), fallback);
  }

  // Returns null when the field is absent. Verifying the offset comes first, as GetPointer follows
  // it; VerifyVector then checks that the length and the elements lie inside the buffer. For a
  // vector of tables this covers only the offsets, and tables() checks their targets.
  template <typename T>
  const Vector<T>* vector(const Table* t, int field) {
    if (!t->VerifyOffset(verifier_, slot(field))) fail("a vector");
    const auto* v = t->GetPointer<const Vector<T>*>(slot(field));
    if (v && !verifier_.VerifyVector(v)) fail("a vector");
    return v;
  }

  // Copies the elements out, so the result does not depend on the buffer. An absent vector and an
  // empty one both give an empty list.
  template <typename T>
  std::vector<T> list(const Table* t, int field) {
    std::vector<T> out;
    if (const auto* v = vector<T>(t, field))
      for (flatbuffers::uoffset_t i = 0; i < v->size(); ++i) out.push_back(v->Get(i));
    return out;
  }

  // Each element goes through checked(), so one bad table fails the whole list. The pointers still
  // point into the buffer.
  std::vector<const Table*> tables(const Table* t, int field) {
    std::vector<const Table*> out;
    if (const auto* v = vector<Offset<Table>>(t, field))
      for (flatbuffers::uoffset_t i = 0; i < v->size(); ++i) out.push_back(checked(v->Get(i)));
    return out;
  }

  // Null means the field is absent, which callers have to test; a table that is present but
  // malformed throws instead.
  const Table* table(const Table* t, int field) {
    if (!t->VerifyOffset(verifier_, slot(field))) fail("a table");
    const auto* sub = t->GetPointer<const Table*>(slot(field));
    return sub ? checked(sub) : nullptr;
  }

  // An absent string reads as an empty one.
  std::string string(const Table* t, int field) {
    if (!t->VerifyOffset(verifier_, slot(field))) fail("a string");
    const auto* s = t->GetPointer<const flatbuffers::String*>(slot(field));
    if (!s) return {};
    if (!verifier_.VerifyString(s)) fail("a string");
    return s->str();
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    throw FormatError(std::string("malformed TensorFlow Lite model (") + what + ")");
  }
  // Verifies the table's start and its vtable only; its fields are verified one at a time by the
  // accessors above. EndTable follows at once because it takes back the nesting depth that
  // VerifyTableStart added. Without it, tables read one after another would count as nested and
  // run into the verifier's depth limit.
  const Table* checked(const Table* t) {
    if (!t || !t->VerifyTableStart(verifier_)) fail("a table");
    verifier_.EndTable();
    return t;
  }
  const std::uint8_t* data_;
  size_t size_;
  flatbuffers::Verifier verifier_;
};

// The bytes come from a plain byte vector, so memcpy is used rather than a cast pointer, which
// would break the aliasing rules and may be misaligned for T.
template <typename T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Bytes per element, or 0 for a type that decode_constant refuses. A type added here also needs a
// case in the switch of decode_constant, or its values would stay 0.
size_t element_size(int type) {
  switch (type) {
    case kFloat32: case kInt32: return 4;
    case kFloat16: return 2;
    case kUint8: case kInt8: return 1;
    case kInt64: return 8;
    default: return 0;
  }
}

// One scale applies to the whole tensor; several apply one per index along `dimension`. No scale
// at all means plain integers.
struct Quantisation {
  std::vector<float> scale;
  std::vector<std::int64_t> zero_point;
  int dimension = 0;
};

// The float value of element i of raw constant data; quantised integers through
// their scale and zero point (per tensor, or per channel along `dimension`).
void decode_constant(Tensor& t, const std::vector<std::uint8_t>& raw, const Quantisation& q) {
  const size_t es = element_size(t.type);
  if (es == 0) throw FormatError("tensor '" + t.name + "' has an unsupported type " + std::to_string(t.type));
  // An empty shape is a scalar and leaves the count at 1.
  size_t count = 1;
  for (int d : t.shape) {
    if (d < 0) throw FormatError("constant tensor '" + t.name + "' has a free dimension");
    count *= static_cast<size_t>(d);
  }
  // The size must match exactly, as the loop below indexes `raw` by element: an int32 tensor of
  // shape [2,3] needs 6 * 4 = 24 bytes.
  if (raw.size() != count * es)
    throw FormatError("constant tensor '" + t.name + "' holds " + std::to_string(raw.size()) + " bytes, expected " +
                      std::to_string(count * es));
  const bool integer = t.type != kFloat32 && t.type != kFloat16;
  const bool quantised = integer && !q.scale.empty();
  // Elements per step of the quantised dimension, and its size.
  size_t inner = 1, channels = 1;
  if (quantised && q.scale.size() > 1) {
    // The scales are indexed by position along `dimension`, so their number has to equal that
    // dimension's length for the index to stay in range.
    if (q.dimension < 0 || q.dimension >= static_cast<int>(t.shape.size()) ||
        static_cast<size_t>(t.shape[static_cast<size_t>(q.dimension)]) != q.scale.size())
      throw FormatError("tensor '" + t.name + "' has scales that do not fit its shape");
    channels = q.scale.size();
    // With shape [2,3,4] and dimension 1, `inner` becomes 4: the channel changes after every 4
    // elements and starts over after 3 channels.
    for (size_t d = static_cast<size_t>(q.dimension) + 1; d < t.shape.size(); ++d) inner *= static_cast<size_t>(t.shape[d]);
  }
  t.values.resize(count);
  if (integer) t.ints.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = raw.data() + i * es;
    double v = 0;
    switch (t.type) {
      case kFloat32: v = load<float>(p); break;
      case kFloat16: v = half_to_float(load<std::uint16_t>(p)); break;
      case kInt32: v = load<std::int32_t>(p); break;
      case kInt64: v = static_cast<double>(load<std::int64_t>(p)); break;
      case kUint8: v = *p; break;
      case kInt8: v = static_cast<std::int8_t>(*p); break;
    }
    // `ints` keeps the stored integer, taken before the scale is applied, while `values` gets the
    // scaled one.
    if (integer) t.ints[i] = static_cast<std::int64_t>(v);
    if (quantised) {
      // Continuing the [2,3,4] case, element 17 sits at (1,1,1): 17 / 4 = 4 and 4 % 3 = 1, so it
      // takes scale 1. A single scale uses index 0 throughout.
      const size_t c = channels > 1 ? (i / inner) % channels : 0;
      // A missing zero point counts as 0. With zero point 10 and scale 0.5, a stored 14 becomes
      // (14 - 10) * 0.5 = 2.
      const double zero = q.zero_point.size() > c ? static_cast<double>(q.zero_point[c]) : 0.0;
      v = (v - zero) * q.scale[c];
    }
    t.values[i] = static_cast<float>(v);
  }
  t.constant = true;
}

// Which table `o` is depends on op.code, so the code must be set before this call: the same slot
// means different things in different option tables. Operators without a case keep the values `op`
// came with.
void read_options(Reader& r, const Table* o, Operator& op) {
  if (!o) return;
  switch (op.code) {
    case kConv2d:
      op.padding = r.scalar<std::int8_t>(o, conv_field::padding, kSame);
      op.stride_w = r.scalar<std::int32_t>(o, conv_field::stride_w, 1);
      op.stride_h = r.scalar<std::int32_t>(o, conv_field::stride_h, 1);
      op.activation = r.scalar<std::int8_t>(o, conv_field::activation, kNoActivation);
      op.dilation_w = r.scalar<std::int32_t>(o, conv_field::dilation_w, 1);
      op.dilation_h = r.scalar<std::int32_t>(o, conv_field::dilation_h, 1);
      break;
    case kDepthwiseConv2d:
      op.padding = r.scalar<std::int8_t>(o, depthwise_field::padding, kSame);
      op.stride_w = r.scalar<std::int32_t>(o, depthwise_field::stride_w, 1);
      op.stride_h = r.scalar<std::int32_t>(o, depthwise_field::stride_h, 1);
      op.depth_multiplier = r.scalar<std::int32_t>(o, depthwise_field::depth_multiplier, 1);
      op.activation = r.scalar<std::int8_t>(o, depthwise_field::activation, kNoActivation);
      op.dilation_w = r.scalar<std::int32_t>(o, depthwise_field::dilation_w, 1);
      op.dilation_h = r.scalar<std::int32_t>(o, depthwise_field::dilation_h, 1);
      break;
    case kMaxPool2d:
    case kAveragePool2d:
      op.padding = r.scalar<std::int8_t>(o, pool_field::padding, kSame);
      op.stride_w = r.scalar<std::int32_t>(o, pool_field::stride_w, 1);
      op.stride_h = r.scalar<std::int32_t>(o, pool_field::stride_h, 1);
      // The fallback of 0 is no usable window size, so a pool table without a filter size is
      // rejected by the check at the end.
      op.filter_w = r.scalar<std::int32_t>(o, pool_field::filter_w, 0);
      op.filter_h = r.scalar<std::int32_t>(o, pool_field::filter_h, 0);
      op.activation = r.scalar<std::int8_t>(o, pool_field::activation, kNoActivation);
      break;
    case kConcatenation:
      op.axis = r.scalar<std::int32_t>(o, concat_field::axis, 0);
      op.activation = r.scalar<std::int8_t>(o, concat_field::activation, kNoActivation);
      break;
    case kAdd:
    case kMul:
      op.activation = r.scalar<std::int8_t>(o, add_field::activation, kNoActivation);
      break;
    case kReshape:
      // Stays empty when the options hold no shape.
      op.new_shape = r.list<std::int32_t>(o, reshape_field::new_shape);
      break;
    case kResizeBilinear:
      // FlatBuffers stores a bool as one byte, hence the 8-bit read.
      op.align_corners = r.scalar<std::uint8_t>(o, resize_field::align_corners, 0) != 0;
      op.half_pixel_centers = r.scalar<std::uint8_t>(o, resize_field::half_pixel_centers, 0) != 0;
      break;
    default: break;
  }
  // A window's output size is divided by its strides.
  const bool pool = op.code == kMaxPool2d || op.code == kAveragePool2d;
  if ((pool || op.code == kConv2d || op.code == kDepthwiseConv2d) &&
      (op.stride_w < 1 || op.stride_h < 1 || op.dilation_w < 1 || op.dilation_h < 1 ||
       (pool && (op.filter_w < 1 || op.filter_h < 1))))
    throw FormatError(builtin_name(op.code) + ": a stride, dilation or window size below 1");
}

}  // namespace

// The table is indexed by the operator code, so the order of the names is what gives them their
// meaning: 0 is ADD, 3 is CONV_2D. Codes outside the table, such as 127, come back as "CODE 127",
// so error messages can still name them.
std::string builtin_name(int code) {
  static const std::array<const char*, 127> names = {
      "ADD", "AVERAGE_POOL_2D", "CONCATENATION", "CONV_2D", "DEPTHWISE_CONV_2D", "DEPTH_TO_SPACE", "DEQUANTIZE",
      "EMBEDDING_LOOKUP", "FLOOR", "FULLY_CONNECTED", "HASHTABLE_LOOKUP", "L2_NORMALIZATION", "L2_POOL_2D",
      "LOCAL_RESPONSE_NORMALIZATION", "LOGISTIC", "LSH_PROJECTION", "LSTM", "MAX_POOL_2D", "MUL", "RELU",
      "RELU_N1_TO_1", "RELU6", "RESHAPE", "RESIZE_BILINEAR", "RNN", "SOFTMAX", "SPACE_TO_DEPTH", "SVDF", "TANH",
      "CONCAT_EMBEDDINGS", "SKIP_GRAM", "CALL", "CUSTOM", "EMBEDDING_LOOKUP_SPARSE", "PAD",
      "UNIDIRECTIONAL_SEQUENCE_RNN", "GATHER", "BATCH_TO_SPACE_ND", "SPACE_TO_BATCH_ND", "TRANSPOSE", "MEAN", "SUB",
      "DIV", "SQUEEZE", "UNIDIRECTIONAL_SEQUENCE_LSTM", "STRIDED_SLICE", "BIDIRECTIONAL_SEQUENCE_RNN", "EXP",
      "TOPK_V2", "SPLIT", "LOG_SOFTMAX", "DELEGATE", "BIDIRECTIONAL_SEQUENCE_LSTM", "CAST", "PRELU", "MAXIMUM",
      "ARG_MAX", "MINIMUM", "LESS", "NEG", "PADV2", "GREATER", "GREATER_EQUAL", "LESS_EQUAL", "SELECT", "SLICE",
      "SIN", "TRANSPOSE_CONV", "SPARSE_TO_DENSE", "TILE", "EXPAND_DIMS", "EQUAL", "NOT_EQUAL", "LOG", "SUM", "SQRT",
      "RSQRT", "SHAPE", "POW", "ARG_MIN", "FAKE_QUANT", "REDUCE_PROD", "REDUCE_MAX", "PACK", "LOGICAL_OR",
      "ONE_HOT", "LOGICAL_AND", "LOGICAL_NOT", "UNPACK", "REDUCE_MIN", "FLOOR_DIV", "REDUCE_ANY", "SQUARE",
      "ZEROS_LIKE", "FILL", "FLOOR_MOD", "RANGE", "RESIZE_NEAREST_NEIGHBOR", "LEAKY_RELU", "SQUARED_DIFFERENCE",
      "MIRROR_PAD", "ABS", "SPLIT_V", "UNIQUE", "CEIL", "REVERSE_V2", "ADD_N", "GATHER_ND", "COS", "WHERE", "RANK",
      "ELU", "REVERSE_SEQUENCE", "MATRIX_DIAG", "QUANTIZE", "MATRIX_SET_DIAG", "ROUND", "HARD_SWISH", "IF", "WHILE",
      "NON_MAX_SUPPRESSION_V4", "NON_MAX_SUPPRESSION_V5", "SCATTER_ND", "SELECT_V2", "DENSIFY", "SEGMENT_SUM",
      "BATCH_MATMUL"};
  if (code >= 0 && code < static_cast<int>(names.size())) return names[static_cast<size_t>(code)];
  return "CODE " + std::to_string(code);
}

// Linear search that returns the first match, so with duplicate names the lowest index wins; -1
// when there is none.
int Model::find_tensor(const std::string& name) const {
  for (size_t i = 0; i < tensors.size(); ++i)
    if (tensors[i].name == name) return static_cast<int>(i);
  return -1;
}

Model read_model(const std::string& bytes) {
  Reader r(bytes);
  const Table* root = r.root();

  std::vector<int> codes;
  for (const Table* oc : r.tables(root, model_field::operator_codes)) {
    // Codes above 127 live only in the wider field; older files fill only the narrow one.
    const int narrow = r.scalar<std::int8_t>(oc, opcode_field::deprecated_builtin_code, 0);
    const int wide = r.scalar<std::int32_t>(oc, opcode_field::builtin_code, 0);
    // An absent field reads as 0, so the larger one is the real code: narrow 3 with no wide field
    // gives 3, while narrow 127 with wide 150 gives 150.
    codes.push_back(std::max(narrow, wide));
  }

  std::vector<std::vector<std::uint8_t>> buffers;
  for (const Table* b : r.tables(root, model_field::buffers)) {
    if (r.scalar<std::uint64_t>(b, buffer_field::offset, 0) != 0)
      throw FormatError("the model keeps its weights outside the flatbuffer, which this reader does not take");
    // Empty buffers are kept too, because tensors refer to buffers by position.
    buffers.push_back(r.list<std::uint8_t>(b, buffer_field::data));
  }

  const auto subgraphs = r.tables(root, model_field::subgraphs);
  if (subgraphs.empty()) throw FormatError("the model has no subgraph");
  // Only the first subgraph is turned into the model; further ones are ignored.
  const Table* sg = subgraphs.front();

  Model m;
  for (const Table* t : r.tables(sg, subgraph_field::tensors)) {
    Tensor tensor;
    tensor.name = r.string(t, tensor_field::name);
    tensor.shape = r.list<std::int32_t>(t, tensor_field::shape);
    tensor.type = r.scalar<std::int8_t>(t, tensor_field::type, kFloat32);
    Quantisation q;
    if (const Table* qt = r.table(t, tensor_field::quantization)) {
      q.scale = r.list<float>(qt, quant_field::scale);
      q.zero_point = r.list<std::int64_t>(qt, quant_field::zero_point);
      q.dimension = r.scalar<std::int32_t>(qt, quant_field::quantized_dimension, 0);
    }
    const auto buffer = r.scalar<std::uint32_t>(t, tensor_field::buffer, 0);
    // Index 0 is let through even when the file has no buffers, as it is also what an absent field
    // reads as; such a tensor simply has no data.
    if (buffer >= buffers.size() && buffer != 0) throw FormatError("tensor '" + tensor.name + "' names a missing buffer");
    // A tensor without bytes is not a constant: it is an input or is computed when the graph runs.
    // Its type and shape are therefore not checked here, and a free dimension is allowed.
    if (buffer < buffers.size() && !buffers[buffer].empty()) decode_constant(tensor, buffers[buffer], q);
    m.tensors.push_back(std::move(tensor));
  }
  // Checks against m.tensors, so it may be called only once that list is complete. Operator inputs
  // may also be -1, which marks an optional input left out; outputs and the subgraph's own lists
  // may not.
  const auto in_range = [&](const std::vector<int>& ids, bool optional) {
    for (int i : ids)
      if (i >= static_cast<int>(m.tensors.size()) || i < (optional ? -1 : 0))
        throw FormatError("an operator or the subgraph names a missing tensor");
    return ids;
  };
  m.inputs = in_range(r.list<std::int32_t>(sg, subgraph_field::inputs), false);
  m.outputs = in_range(r.list<std::int32_t>(sg, subgraph_field::outputs), false);

  for (const Table* o : r.tables(sg, subgraph_field::operators)) {
    Operator op;
    const auto index = r.scalar<std::uint32_t>(o, operator_field::opcode_index, 0);
    if (index >= codes.size()) throw FormatError("an operator names a missing operator code");
    op.code = codes[index];
    op.inputs = in_range(r.list<std::int32_t>(o, operator_field::inputs), true);
    op.outputs = in_range(r.list<std::int32_t>(o, operator_field::outputs), false);
    read_options(r, r.table(o, operator_field::builtin_options), op);
    // Weights stored as float16 or integers come through a DEQUANTIZE: fold it.
    if (op.code == kDequantize && op.inputs.size() == 1 && op.outputs.size() == 1 && op.inputs[0] >= 0 &&
        m.tensors[static_cast<size_t>(op.inputs[0])].constant) {
      // The source values are already floats with scale and zero point applied, so a copy does the
      // operator's whole work and it is left out of the list. Its output counts as constant from
      // here on, so a later DEQUANTIZE reading it folds as well; this relies on operators being
      // visited in file order.
      Tensor& out = m.tensors[static_cast<size_t>(op.outputs[0])];
      out.values = m.tensors[static_cast<size_t>(op.inputs[0])].values;
      out.constant = true;
      continue;
    }
    m.operators.push_back(std::move(op));
  }
  return m;
}

}  // namespace pixorant::modelgen::tflite
