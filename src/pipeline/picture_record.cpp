#include "pipeline/picture_record.h"

#include <stdexcept>

namespace pixorant {

namespace {

std::string opt_text(const std::optional<std::string>& v) { return v ? json_dumps(*v) : "None"; }

// Reads an optional member; null counts as absent.
template <class T>
bool read_member(const ordered_json& obj, const char* key, std::optional<T>& out, std::string& error) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  try {
    out = it->template get<T>();
    return true;
  } catch (const std::exception&) {
    error = std::string("wrong type of '") + key + "': " + it->dump();
    return false;
  }
}

}  // namespace

std::string record_text(const ImageFeatureRecord& r) {
  if (!r.filled) return "{}";
  std::string out = "{'id': " + std::to_string(r.id);
  out += ", 'file_name': " + json_dumps(r.file_name);
  out += ", 'path': " + json_dumps(r.path);
  out += ", 'folder': " + json_dumps(r.folder);
  out += ", 'image_info': " + opt_text(r.image_info);
  out += ", 'main_body': " + std::string(r.main_body ? "True" : "False");
  out += ", 'img_feature': " + json_dumps(r.img_feature);
  out += ", 'img_copy': ";
  out += r.img_copy.empty() ? std::string("None")
                            : "<picture " + std::to_string(r.img_copy.cols) + "x" + std::to_string(r.img_copy.rows) + ">";
  out += ", 'coord': " + opt_text(r.coord);
  out += ", 'thumbnail_folder': " + json_dumps(r.thumbnail_folder);
  out += ", 'scan_or_in': " + json_dumps(r.scan_or_in) + "}";
  return out;
}

PipelineOutcome<RecognitionParam> RecognitionParam::from_json(const ordered_json& value) {
  using Out = PipelineOutcome<RecognitionParam>;
  if (!value.is_object()) return Out::failure("recognition parameters are not an object");
  RecognitionParam p;
  std::string error;
  std::optional<bool> sub_class;
  if (!read_member(value, "folder", p.folder, error) || !read_member(value, "main_body", p.main_body, error) ||
      !read_member(value, "cid", p.cid, error) || !read_member(value, "sub_class", sub_class, error) ||
      !read_member(value, "color", p.color, error) ||
      !read_member(value, "thumbnail_folder", p.thumbnail_folder, error) ||
      !read_member(value, "scan_or_in", p.scan_or_in, error)) {
    return Out::failure(error);
  }
  p.sub_class = sub_class.value_or(false);
  return Out::success(std::move(p));
}

int batch_rows(const cv::Mat& batch) {
  if (batch.empty()) return 0;
  return batch.size[0];
}

cv::Mat batch_row(const cv::Mat& batch, int i) {
  if (batch.dims < 2 || i < 0 || i >= batch.size[0]) throw std::out_of_range("batch row out of range");
  // A sub-matrix keeps the batch's data alive for as long as the row is held.
  std::vector<cv::Range> ranges(static_cast<size_t>(batch.dims), cv::Range::all());
  ranges[0] = cv::Range(i, i + 1);
  cv::Mat row(batch, ranges.data());
  std::vector<int> sizes(batch.size.p + 1, batch.size.p + batch.dims);
  // A single-axis remainder still needs two axes to be a Mat.
  if (sizes.size() == 1) sizes.insert(sizes.begin(), 1);
  if (!row.isContinuous()) row = row.clone();
  return row.reshape(0, static_cast<int>(sizes.size()), sizes.data());
}

std::string feature_text(const std::map<int, std::vector<float>>& features) {
  ordered_json obj = ordered_json::object();
  for (const auto& [crop, vec] : features) {
    ordered_json arr = ordered_json::array();
    arr.get_ref<ordered_json::array_t&>().reserve(vec.size());
    for (float v : vec) arr.push_back(static_cast<double>(v));
    obj[std::to_string(crop)] = std::move(arr);
  }
  return json_dumps(obj);
}

std::string last_path_component(std::string_view path) {
  const auto pos = path.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

}  // namespace pixorant
