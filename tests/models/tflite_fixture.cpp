/*
 * Builds small TensorFlow Lite model files in memory. The tensor helpers append constants to a
 * FixtureModel and return their indices, which operators and the model's input and output lists
 * refer to. The writer then serialises the whole model by numeric field slots with the plain
 * FlatBuffers builder. FlatBuffers cannot nest objects under construction, so vectors, strings and
 * child tables are finished before the table that points to them is started.
 */
#include "tflite_fixture.h"

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace pixorant::testing {

namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using flatbuffers::Table;

// Vtable offset of a field: two 16-bit header entries come first, so field 0 sits at 4 and field 3
// at 10.
constexpr flatbuffers::voffset_t slot(int field) { return static_cast<flatbuffers::voffset_t>(4 + 2 * field); }

// Copies the elements in the host's byte order. The guard avoids calling memcpy with the possibly
// null pointer of an empty vector.
template <typename T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<std::uint8_t> out(v.size() * sizeof(T));
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

}  // namespace

// Moves the exponent from bias 127 to bias 15 and keeps the top 10 mantissa bits. For 1.5 the
// exponent is 15 and the mantissa 0x200, giving 0x3E00. The rebiased exponent must lie within 1 to
// 30, as nothing clamps it.
std::uint16_t float_to_half(float f) {
  // Exact for the values the tests use (normal halves).
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  // Zero has no normal exponent, since rebiasing would give -112; returning the sign alone also
  // keeps negative zero.
  if (f == 0.f) return sign;
  const int exponent = static_cast<int>((bits >> 23) & 0xffu) - 127 + 15;
  const std::uint32_t mantissa = (bits >> 13) & 0x3ffu;
  return static_cast<std::uint16_t>(sign | (exponent << 10) | mantissa);
}

// The returned index is the tensor's position in the list, so existing tensors must not be
// reordered or removed afterwards.
int FixtureModel::tensor(std::string name, std::vector<int> shape) {
  FixtureTensor t;
  t.name = std::move(name);
  t.shape = std::move(shape);
  tensors.push_back(std::move(t));
  return static_cast<int>(tensors.size()) - 1;
}

int FixtureModel::floats(std::string name, std::vector<int> shape, const std::vector<float>& values) {
  const int i = tensor(std::move(name), std::move(shape));
  tensors.back().data = bytes_of(values);
  return i;
}

int FixtureModel::halves(std::string name, std::vector<int> shape, const std::vector<float>& values) {
  const int i = tensor(std::move(name), std::move(shape));
  std::vector<std::uint16_t> h;
  for (float v : values) h.push_back(float_to_half(v));
  // The data is attached through back(), which is right only while the tensor just added is still
  // the last one.
  tensors.back().type = 1;
  tensors.back().data = bytes_of(h);
  return i;
}

int FixtureModel::int32s(std::string name, std::vector<int> shape, const std::vector<std::int32_t>& values) {
  const int i = tensor(std::move(name), std::move(shape));
  tensors.back().type = 2;
  tensors.back().data = bytes_of(values);
  return i;
}

std::string write_tflite(const FixtureModel& m) {
  FlatBufferBuilder b;
  // Buffer 0 is the empty one by the format's convention.
  std::vector<Offset<Table>> buffers, tensors, ops, codes;
  const auto table_end = [&](flatbuffers::uoffset_t start) { return Offset<Table>(b.EndTable(start)); };
  {
    const auto s = b.StartTable();
    buffers.push_back(table_end(s));
  }
  for (const auto& t : m.tensors) {
    // A tensor without data keeps index 0 and so points at the empty buffer.
    std::uint32_t buffer = 0;
    if (!t.data.empty()) {
      const auto data = b.CreateVector(t.data);
      const auto s = b.StartTable();
      b.AddOffset(slot(0), data);
      buffers.push_back(table_end(s));
      buffer = static_cast<std::uint32_t>(buffers.size() - 1);
    }
    // Stays a null offset when there is no scale, and the field is then left out of the tensor
    // table.
    Offset<Table> quant;
    if (!t.scale.empty()) {
      const auto scale = b.CreateVector(t.scale);
      const auto zero = b.CreateVector(t.zero_point);
      const auto s = b.StartTable();
      b.AddOffset(slot(2), scale);
      b.AddOffset(slot(3), zero);
      b.AddElement<std::int32_t>(slot(6), t.quantized_dimension, 0);
      quant = table_end(s);
    }
    const auto shape = b.CreateVector(t.shape);
    const auto name = b.CreateString(t.name);
    const auto s = b.StartTable();
    b.AddOffset(slot(0), shape);
    b.AddElement<std::int8_t>(slot(1), static_cast<std::int8_t>(t.type), 0);
    b.AddElement<std::uint32_t>(slot(2), buffer, 0);
    b.AddOffset(slot(3), name);
    if (!quant.IsNull()) b.AddOffset(slot(4), quant);
    tensors.push_back(table_end(s));
  }
  std::vector<int> code_list;
  for (const auto& op : m.ops) {
    // Operators share one entry per distinct code: codes 3, 3, 0 give the list {3, 0} and indices
    // 0, 0, 1.
    std::uint32_t index = 0;
    while (index < code_list.size() && code_list[index] != op.code) ++index;
    if (index == code_list.size()) code_list.push_back(op.code);
    Offset<Table> options;
    if (!op.options.empty()) {
      const auto s = b.StartTable();
      for (const auto& o : op.options) {
        if (o.bytes == 1)
          b.AddElement<std::int8_t>(slot(o.slot), static_cast<std::int8_t>(o.value), -128);
        else
          b.AddElement<std::int32_t>(slot(o.slot), o.value, std::numeric_limits<std::int32_t>::min());
      }
      options = table_end(s);
    }
    const auto in = b.CreateVector(op.inputs);
    const auto out = b.CreateVector(op.outputs);
    const auto s = b.StartTable();
    b.AddElement<std::uint32_t>(slot(0), index, 0xffffffffu);
    b.AddOffset(slot(1), in);
    b.AddOffset(slot(2), out);
    if (!options.IsNull()) {
      b.AddElement<std::uint8_t>(slot(3), 1, 0);  // some options type; the reader goes by the operator
      b.AddOffset(slot(4), options);
    }
    ops.push_back(table_end(s));
  }
  for (int c : code_list) {
    const auto s = b.StartTable();
    // The one-byte field cannot hold codes above 127, so it is capped and the full code goes into
    // field 3: 150 is stored as 127 and 150.
    b.AddElement<std::int8_t>(slot(0), static_cast<std::int8_t>(std::min(c, 127)), -1);
    b.AddElement<std::int32_t>(slot(3), c, -1);
    codes.push_back(table_end(s));
  }
  const auto tv = b.CreateVector(tensors);
  const auto iv = b.CreateVector(m.inputs);
  const auto ov = b.CreateVector(m.outputs);
  const auto opv = b.CreateVector(ops);
  Offset<Table> subgraph;
  {
    const auto s = b.StartTable();
    b.AddOffset(slot(0), tv);
    b.AddOffset(slot(1), iv);
    b.AddOffset(slot(2), ov);
    b.AddOffset(slot(3), opv);
    subgraph = table_end(s);
  }
  const std::vector<Offset<Table>> subgraphs{subgraph};
  const auto sv = b.CreateVector(subgraphs);
  const auto cv = b.CreateVector(codes);
  const auto bv = b.CreateVector(buffers);
  const auto s = b.StartTable();
  b.AddElement<std::uint32_t>(slot(0), 3, 0);
  b.AddOffset(slot(1), cv);
  b.AddOffset(slot(2), sv);
  b.AddOffset(slot(4), bv);
  b.Finish(table_end(s), "TFL3");
  // Copies by explicit size, so zero bytes survive and the result outlives the builder.
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

}  // namespace pixorant::testing
