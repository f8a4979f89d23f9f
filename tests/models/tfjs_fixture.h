#pragma once
// Writes small TensorFlow.js graph models for the tests: nodes with attributes in
// the file's JSON form, and constants stored as float32, int32, float16 or
// uint8 / uint16 with a min and scale, in one or more weight shards.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace pixorant::testing {

struct TfjsFixture {
  nlohmann::json nodes = nlohmann::json::array();
  nlohmann::json weights = nlohmann::json::array();
  std::string bytes;

  // How a float constant is stored.
  enum class Store { Float32, Float16, Uint8, Uint16 };

  // A constant node; returns its name.
  std::string floats(const std::string& name, const std::vector<long>& shape, const std::vector<float>& values,
                     Store store = Store::Float32);
  std::string ints(const std::string& name, const std::vector<long>& shape, const std::vector<int>& values);
  std::string placeholder(const std::string& name, const std::vector<long>& shape);
  // A node with attributes in the file's form, e.g. {"strides", list_i({1,2,2,1})}.
  std::string node(const std::string& name, const std::string& op, const std::vector<std::string>& inputs,
                   nlohmann::json attrs = nlohmann::json::object());

  // model.json text naming the shards "w1.bin" ... (the bytes split into `shards` pieces).
  std::string json_text(const std::vector<std::string>& outputs = {}, int shards = 1) const;
  std::vector<std::string> shard_bytes(int shards = 1) const;
};

nlohmann::json list_i(const std::vector<long>& v);
nlohmann::json attr_s(const std::string& text);  // base64-encoded, as the file has it
nlohmann::json list_s(const std::vector<std::string>& texts);
nlohmann::json attr_f(float v);
nlohmann::json attr_b(bool v);

}  // namespace pixorant::testing
