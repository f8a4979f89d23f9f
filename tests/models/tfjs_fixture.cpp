/*
 * Builds a TensorFlow.js graph model in memory: each node call appends to the topology, and a
 * constant also appends a manifest entry and its raw values to one byte string. A manifest entry
 * carries no offset, so the order of the floats and ints calls alone says where a constant's bytes
 * lie. json_text and shard_bytes only read that state and must be given the same shard count, or
 * the named files and the pieces disagree. The free helpers wrap values in the JSON form that node
 * takes as attributes.
 */
#include "models/tfjs_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>


namespace pixorant::testing {

using nlohmann::json;

namespace {

std::string base64(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (unsigned char c : in) {
    v = (v << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(a[(v >> bits) & 63]);
    }
  }
  // Between 1 and 5 bits can be left over only as 2 or 4; they move to the top of a last sextet.
  // "SAME" is 32 bits: five letters, then the bits 01 become 010000, which is Q, giving U0FNRQ==.
  if (bits > 0) out.push_back(a[(v << (6 - bits)) & 63]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

json shape_json(const std::vector<long>& shape) {
  json s = json::array();
  for (long d : shape) s.push_back(d);
  return s;
}

// Exact for halves, subnormal ones and infinities included.
std::uint16_t to_half(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const float a = std::fabs(f);
  // 65520 lies halfway between 65504, the largest finite half, and 65536, so it already rounds to
  // infinity.
  if (std::isinf(a) || a >= 65520.f) return static_cast<std::uint16_t>(sign | 0x7c00u);
  // Below 2^-14 a half counts steps of 2^-24. Rounding up to 1024 steps gives 0x400, which is the
  // smallest normal half, so the carry needs no case of its own.
  if (a < 6.103515625e-05f) return static_cast<std::uint16_t>(sign | std::lround(a / 5.9604644775390625e-08f));
  const int exponent = static_cast<int>((bits >> 23) & 0xffu) - 127 + 15;
  // The low 13 mantissa bits are cut, not rounded. For 0.5 the exponent is 126 - 127 + 15 = 14,
  // giving 0x3800.
  return static_cast<std::uint16_t>(sign | (exponent << 10) | ((bits >> 13) & 0x3ffu));
}

void put(std::string& bytes, const void* p, size_t n) { bytes.append(static_cast<const char*>(p), n); }

}  // namespace

json list_i(const std::vector<long>& v) {
  json l = json::array();
  for (long x : v) l.push_back(std::to_string(x));  // 64-bit integers are texts in the file
  return {{"list", {{"i", l}}}};
}
json attr_s(const std::string& text) { return {{"s", base64(text)}}; }
json list_s(const std::vector<std::string>& texts) {
  json l = json::array();
  for (const auto& t : texts) l.push_back(base64(t));
  return {{"list", {{"s", l}}}};
}
json attr_f(float v) { return {{"f", v}}; }
json attr_b(bool v) { return {{"b", v}}; }

std::string TfjsFixture::floats(const std::string& name, const std::vector<long>& shape,
                                const std::vector<float>& values, Store store) {
  json w = {{"name", name}, {"shape", shape_json(shape)}, {"dtype", "float32"}};
  if (store == Store::Float16) {
    w["quantization"] = {{"dtype", "float16"}, {"original_dtype", "float32"}};
    for (float v : values) {
      const std::uint16_t h = to_half(v);
      put(bytes, &h, 2);
    }
  } else if (store == Store::Uint8 || store == Store::Uint16) {
    // The quantised stores need at least one value, since both iterators are dereferenced.
    const float lo = *std::min_element(values.begin(), values.end());
    const float hi = *std::max_element(values.begin(), values.end());
    const int levels = store == Store::Uint8 ? 255 : 65535;
    // The range spans all codes: -1 to 126.5 over 255 levels gives 0.5, so -0.5 is stored as 1.
    // Equal values would give a zero scale and 0 / 0 below, hence the 1.
    const float scale = hi > lo ? (hi - lo) / static_cast<float>(levels) : 1.f;
    w["quantization"] = {{"dtype", store == Store::Uint8 ? "uint8" : "uint16"}, {"min", lo}, {"scale", scale}};
    for (float v : values) {
      const auto q = static_cast<std::uint16_t>(std::lround((v - lo) / scale));
      if (store == Store::Uint8) {
        const auto b = static_cast<std::uint8_t>(q);
        put(bytes, &b, 1);
      } else {
        put(bytes, &q, 2);
      }
    }
  } else {
    put(bytes, values.data(), values.size() * 4);
  }
  weights.push_back(w);
  // The node holds no values; its name ties it to the manifest entry.
  nodes.push_back({{"name", name}, {"op", "Const"}, {"attr", {{"dtype", {{"type", "DT_FLOAT"}}}}}});
  return name;
}

std::string TfjsFixture::ints(const std::string& name, const std::vector<long>& shape, const std::vector<int>& values) {
  weights.push_back({{"name", name}, {"shape", shape_json(shape)}, {"dtype", "int32"}});
  for (int v : values) {
    const std::int32_t x = v;
    put(bytes, &x, 4);
  }
  nodes.push_back({{"name", name}, {"op", "Const"}, {"attr", {{"dtype", {{"type", "DT_INT32"}}}}}});
  return name;
}

std::string TfjsFixture::placeholder(const std::string& name, const std::vector<long>& shape) {
  json dims = json::array();
  for (long d : shape) dims.push_back({{"size", std::to_string(d)}});
  nodes.push_back({{"name", name},
                   {"op", "Placeholder"},
                   {"attr", {{"dtype", {{"type", "DT_FLOAT"}}}, {"shape", {{"shape", {{"dim", dims}}}}}}}});
  return name;
}

std::string TfjsFixture::node(const std::string& name, const std::string& op, const std::vector<std::string>& inputs,
                              json attrs) {
  nodes.push_back({{"name", name}, {"op", op}, {"input", inputs}, {"attr", attrs}});
  return name;
}

std::string TfjsFixture::json_text(const std::vector<std::string>& outputs, int shards) const {
  json paths = json::array();
  for (int k = 1; k <= shards; ++k) paths.push_back("w" + std::to_string(k) + ".bin");
  json j = {{"format", "graph-model"},
            {"generatedBy", "test"},
            {"modelTopology", {{"node", nodes}, {"library", json::object()}, {"versions", json::object()}}},
            {"weightsManifest", json::array({{{"paths", paths}, {"weights", weights}}})}};
  if (!outputs.empty()) {
    json outs = json::object();
    for (const auto& o : outputs) outs[o + ":0"] = {{"name", o + ":0"}};
    j["signature"] = {{"outputs", outs}};
  }
  return j.dump();
}

std::vector<std::string> TfjsFixture::shard_bytes(int shards) const {
  std::vector<std::string> out;
  // Rounded up so that no byte is left over: 10 bytes in 3 shards give 4, 4 and 2. A cut may fall
  // inside a value.
  const size_t piece = (bytes.size() + static_cast<size_t>(shards) - 1) / static_cast<size_t>(shards);
  for (int k = 0; k < shards; ++k) {
    // substr throws when it starts past the end. With 6 bytes in 5 shards the last would start at
    // 8; clamped to 6, it is an empty piece.
    const size_t from = std::min(bytes.size(), static_cast<size_t>(k) * piece);
    out.push_back(bytes.substr(from, piece));
  }
  return out;
}

}  // namespace pixorant::testing
