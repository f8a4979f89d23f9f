/*
 * Builds, reads and classifies the JSON maps and text lines that a scan job's processes and its
 * window exchange. A job map becomes a report through first_full_report, which fills a
 * FullReportFields and hands it to full_report. Items cross a process border as one line each,
 * made by encode_progress_item and turned back by decode_progress_line; the stop message has its
 * own pair. The readers check a value's type before they use it, so a malformed map gives a
 * default or false. Nothing here keeps state except the one-time type registration.
 */
#include "jobs/scan_messages.h"

#include "search/index_builder.h"

namespace pixorant {

std::string found_pictures_text(std::int64_t image_count, std::int64_t skip_count) {
  std::string s = "已发现 " + std::to_string(image_count) + " 张图片";
  if (skip_count > 0) s += "，跳过 " + std::to_string(skip_count);
  return s;
}

ProgressInfo status_report(std::string_view text) {
  ProgressInfo r = ProgressInfo::object();
  r["label_text"] = std::string(text);
  return r;
}

bool is_status_report(const ordered_json& item) {
  if (!item.is_object()) return false;
  const auto it = item.find("label_text");
  return it != item.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The cut falls on the last separator, so "/a/b" gives "b", "/a/b/" gives "", and a name without a
// separator comes back whole.
std::string folder_title(std::string_view folder) {
#ifdef _WIN32
  const auto cut = folder.find_last_of("/\\");
#else
  const auto cut = folder.rfind('/');
#endif
  return std::string(cut == std::string_view::npos ? folder : folder.substr(cut + 1));
}

ordered_json report_value(const ordered_json& report, std::string_view key) {
  if (report.is_object()) {
    const auto it = report.find(std::string(key));
    if (it != report.end()) return *it;
  }
  return "";
}

bool report_sqlite(const ordered_json& report) {
  if (!report.is_object()) return false;
  const auto it = report.find("sqlite");
  return it != report.end() && json_truthy(*it);
}

ProgressInfo full_report(const FullReportFields& f) {
  ProgressInfo r = ProgressInfo::object();
  r["sqlite"] = true;
  r["processed_items"] = f.processed_items;
  r["processed_total_items"] = f.image_total;
  r["title"] = folder_title(f.folder);
  r["main_body"] = f.main_body;
  r["folder"] = f.folder;
  r["estimated_time_remaining"] = f.estimated_time_remaining;
  r["image_total"] = f.image_total;
  // With 10 pictures in all and 3 processed, 7 are pending and 3 in the inventory.
  r["pending_image"] = f.image_total - f.processed_items;
  r["inventory_image"] = f.processed_items;
  // A text rather than a number, so is_final_report cannot take this report for a final one.
  r["indexed_image"] = "";
  r["exception_image"] = f.exception_image;
  r["scan_or_in"] = f.scan_or_in;
  return r;
}

ProgressInfo first_full_report(const JobParam& job, std::int64_t processed_items, std::int64_t image_total) {
  // A job that is not a map and a key that is absent both read as null.
  auto get = [&](const char* key) -> ordered_json {
    if (!job.is_object()) return nullptr;
    const auto it = job.find(key);
    return it == job.end() ? ordered_json(nullptr) : *it;
  };
  FullReportFields f;
  f.processed_items = processed_items;
  f.image_total = image_total;
  const ordered_json folder = get("folder");
  f.folder = folder.is_string() ? folder.get<std::string>() : std::string();
  f.main_body = get("main_body");
  f.exception_image = "";
  f.scan_or_in = get("scan_or_in");
  ProgressInfo r = full_report(f);
  // The key exists by now, so assigning it replaces the value and leaves the key order as it was.
  if (!folder.is_string()) r["folder"] = folder;  // passed on as the job holds it
  return r;
}

bool is_final_report(const ordered_json& report) {
  if (!report.is_object()) return false;
  const auto marked = report.find(kFinalReportKey);
  // Only the JSON boolean true passes; 1 or "true" has another type and compares unequal.
  if (marked == report.end() || *marked != true) return false;
  const auto folder = report.find("folder");
  if (folder == report.end() || !folder->is_string() || folder->get_ref<const std::string&>().empty()) return false;
  const auto indexed = report.find("indexed_image");
  return indexed != report.end() && indexed->is_number();
}

std::string encode_progress_item(const ProgressItem& item) {
  // json_dumps escapes every control character, so the line never holds a newline.
  if (item.is_text) return json_dumps(ordered_json(item.text));
  return json_dumps(item.report);
}

// The JSON type tells the two kinds apart, which is why texts are sent quoted. Valid JSON of
// another type, such as 42, falls through and is kept as the raw line.
ProgressItem decode_progress_line(std::string_view line) {
  if (auto v = json_loads(line)) {
    if (v->is_object()) return ProgressItem::of_report(std::move(*v));
    if (v->is_string()) return ProgressItem::of_text(v->get<std::string>());
  }
  return ProgressItem::of_text(std::string(line));
}

std::string stop_message_line() {
  ordered_json m = ordered_json::object();
  m["stop"] = true;
  return json_dumps(m);
}

bool is_stop_message(std::string_view line) {
  auto v = json_loads(line);
  if (!v || !v->is_object()) return false;
  const auto it = v->find("stop");
  return it != v->end() && json_truthy(*it);
}

bool json_truthy(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: return false;
    case ordered_json::value_t::boolean: return v.get<bool>();
    case ordered_json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    // The JSON library stores signed and unsigned integers as separate types, so each needs its
    // own zero test.
    case ordered_json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case ordered_json::value_t::number_float: return v.get<double>() != 0.0;
    case ordered_json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case ordered_json::value_t::array:
    case ordered_json::value_t::object: return !v.empty();
    default: return true;
  }
}

void register_job_metatypes() {
  // The static's initialiser runs once even when several threads call together; later calls find
  // it done.
  static const int once = [] {
    qRegisterMetaType<pixorant::ordered_json>("pixorant::ordered_json");
    return 0;
  }();
  (void)once;
}

}  // namespace pixorant
