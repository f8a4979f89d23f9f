#pragma once
// A small writer of ONNX graphs over libonnx, for the default models and the
// test models. Names are made unique by the builder; every node gets a name.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace onnx { class ModelProto; }

namespace pixorant::modelgen {

struct Attr {
  std::string name;
  std::variant<std::int64_t, float, std::vector<std::int64_t>, std::vector<float>, std::string> value;
  static Attr i(std::string n, std::int64_t v) { return {std::move(n), v}; }
  static Attr f(std::string n, float v) { return {std::move(n), v}; }
  static Attr ints(std::string n, std::vector<std::int64_t> v) { return {std::move(n), std::move(v)}; }
  static Attr floats(std::string n, std::vector<float> v) { return {std::move(n), std::move(v)}; }
  static Attr s(std::string n, std::string v) { return {std::move(n), std::move(v)}; }
};

// A dimension of a declared shape: a size, or a symbol for a free dimension.
struct Dim {
  std::int64_t value = -1;
  std::string symbol;
  Dim(std::int64_t v) : value(v) {}  // NOLINT: sizes read naturally as numbers
  Dim(const char* s) : symbol(s) {}  // NOLINT
};

class GraphBuilder {
 public:
  explicit GraphBuilder(const std::string& graph_name, std::int64_t opset = 11);
  ~GraphBuilder();
  GraphBuilder(const GraphBuilder&) = delete;
  GraphBuilder& operator=(const GraphBuilder&) = delete;

  // Declares a float graph input / output.
  std::string input(const std::string& name, const std::vector<Dim>& shape);
  void output(const std::string& value, const std::vector<Dim>& shape);
  // Constant tensors.
  std::string weights(const std::string& hint, const std::vector<std::int64_t>& shape, const std::vector<float>& data);
  std::string ints(const std::string& hint, const std::vector<std::int64_t>& data);
  // One node; returns the name of its (first) output. `out` names the output
  // (needed for graph outputs), otherwise a fresh name is taken.
  std::string node(const std::string& op, const std::vector<std::string>& inputs, const std::vector<Attr>& attrs = {},
                   const std::string& out = {});
  // A node of `outputs` outputs (Split); returns their names.
  std::vector<std::string> multi_node(const std::string& op, const std::vector<std::string>& inputs,
                                      const std::vector<Attr>& attrs, int outputs);

  // Common steps.
  std::string conv(const std::string& x, const std::string& w, const std::string& b, std::int64_t kh, std::int64_t kw,
                   std::int64_t stride, std::int64_t pad_h, std::int64_t pad_w, const std::string& out = {});
  std::string avg_pool(const std::string& x, std::int64_t kernel, std::int64_t stride, std::int64_t pad = 0,
                       const std::string& out = {});

  // The model's own version number (ModelProto.model_version), 0 unless set.
  void set_version(std::int64_t version);

  std::string serialize() const;
  const onnx::ModelProto& model() const;

 private:
  std::string fresh(const std::string& hint);
  void add_node(const std::string& op, const std::vector<std::string>& inputs, const std::vector<Attr>& attrs,
                const std::vector<std::string>& outputs);
  std::unique_ptr<onnx::ModelProto> model_;
  int counter_ = 0;
};

// Constants [1, values.size()] computed from the 3-channel input `x` (so that the
// engine keeps them as a layer whose output can be asked for by name).
std::string anchored_constants(GraphBuilder& g, const std::string& x, const std::vector<float>& values);

}  // namespace pixorant::modelgen
