#pragma once
// A reader of TensorFlow.js graph models: the model.json file (the graph's nodes,
// its signature and the weights manifest) and its binary weight shards. The
// weights come out as float32 or integers, whatever the manifest stored: float16
// halves and uint8 / uint16 values with a min and scale are turned back into the
// values they stand for. Reads only; every size is checked against the shards.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pixorant::modelgen::tfjs {

struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class DType { Float32, Int32, Bool };

// A constant of the file. Float tensors hold `floats`, integer and boolean ones
// `ints` (and `floats` with the same values, for the operators that take either).
struct Tensor {
  std::vector<std::int64_t> shape;  // empty for a scalar
  DType dtype = DType::Float32;
  std::vector<float> floats;
  std::vector<std::int64_t> ints;
  std::int64_t count() const;
};

// One attribute of a node, as the graph's JSON has it: a number, a flag, a text
// (base64-decoded), a type name, or lists of those; `shape` for shape attributes.
struct Attr {
  std::optional<std::int64_t> i;
  std::optional<float> f;
  std::optional<bool> b;
  std::optional<std::string> s;
  std::optional<std::string> type;  // "DT_FLOAT" ...
  std::vector<std::int64_t> ints;   // list.i
  std::vector<float> floats;        // list.f
  std::vector<std::string> strings; // list.s, decoded
  std::vector<std::int64_t> shape;  // shape.dim sizes (-1 for an unknown size)
  bool has_shape = false;
};

struct Node {
  std::string name, op;
  // Inputs as the graph names them: "node", "node:1" (the second output of node),
  // and "^node" for control inputs, which are dropped by the reader.
  std::vector<std::string> inputs;
  std::map<std::string, Attr> attrs;

  const Attr* attr(const std::string& key) const;
};

struct Model {
  std::vector<Node> nodes;                 // in an order in which every input comes first
  std::map<std::string, Tensor> weights;   // by Const node name
  std::vector<std::string> inputs;         // Placeholder node names, in file order
  std::vector<std::string> outputs;        // tensor names ("node" or "node:k"), see read_model
  std::string generated_by, converted_by;  // the file's own notes, if any

  const Node* find(const std::string& name) const;  // nullptr when absent
};

// The node name and output index of a tensor name ("a/b:1" -> {"a/b", 1}).
std::pair<std::string, int> split_tensor_name(const std::string& tensor);

// Reads model.json text and the bytes of its shards, in the order in which the
// manifest lists its groups and their paths. Outputs: the signature's outputs when
// the file has them (in the order of their names), otherwise every tensor no node
// uses. Throws FormatError when the text is not a graph model, a node uses a tensor
// that does not exist, the graph has a cycle, or a weight does not fit the shards.
Model read_model(const std::string& json_text, const std::vector<std::string>& shards);

// Reads `model_json` and the shards its manifest names, from the same folder.
Model read_model_file(const std::string& model_json);

// The shard paths that the manifest of `json_text` (a model file, or a weights
// manifest of its own: a list of groups) names, in order.
std::vector<std::string> shard_paths(const std::string& json_text);

// The weights of a weights manifest of its own (a list of groups, as the weights of
// layers-style and hand-built models are published) or of a model file's manifest,
// by name, from the bytes of its shards in manifest order. Throws FormatError as
// read_model does for the weights.
std::map<std::string, Tensor> read_weights_manifest(const std::string& json_text,
                                                    const std::vector<std::string>& shards);
// Reads `manifest_json` and the shards it names, from the same folder.
std::map<std::string, Tensor> read_weights_manifest_file(const std::string& manifest_json);

}  // namespace pixorant::modelgen::tfjs
