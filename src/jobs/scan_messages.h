#pragma once
// What travels between the places of a scan job: the job map itself, the progress
// reports its processes send, the text item that stands for a fatal error, and the
// one-line form in which both cross from a child process to the window.
//
// Maps keep their key order (ordered_json): the order reaches texts the window shows.

#include <QMetaType>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/text_forms.h"

namespace pixorant {

// A scan job (`recognition_param`): a gallery record plus the job's own keys.
using JobParam = ordered_json;
// A progress report (`progress_info`).
using ProgressInfo = ordered_json;

// Job kinds (`scan_or_in`).
inline constexpr std::string_view kJobImport = "in";
inline constexpr std::string_view kJobRescan = "scan";
inline constexpr std::string_view kJobException = "exception";

// Status texts the scan puts on its progress queue.
inline constexpr std::string_view kScanDoneText = "扫描完成...";
inline constexpr std::string_view kRecognitionStartText = "开始识别中...";
// The text item of a scan that could not run its job (models that do not load, ...):
// this, then the reason.
inline constexpr std::string_view kScanFailedPrefix = "扫描失败: ";
// The job queue's status line when a job starts: folder name, then this.
inline constexpr std::string_view kScanningTipsSuffix = " 扫描图片中...";

// "已发现 N 张图片", or "已发现 N 张图片，跳过 M" once a picture has been skipped.
std::string found_pictures_text(std::int64_t image_count, std::int64_t skip_count);

// {"label_text": text}
ProgressInfo status_report(std::string_view text);

// A map whose "label_text" is present and a non-empty text.
bool is_status_report(const ordered_json& item);

// The gallery folder's own name: the last component of its path ("" for a root).
std::string folder_title(std::string_view folder);

// Reads `key` of a report with the readers' default ("" for a missing key).
ordered_json report_value(const ordered_json& report, std::string_view key);
// `sqlite` of a report, false when missing.
bool report_sqlite(const ordered_json& report);

// The 13-key full report (`sqlite` true), in its fixed key order.
struct FullReportFields {
  std::int64_t processed_items = 0;
  std::int64_t image_total = 0;
  std::string folder;
  ordered_json main_body;  // the gallery's subject switch, as the job holds it
  std::string estimated_time_remaining;
  ordered_json exception_image = "";  // "" or an integer
  ordered_json scan_or_in;
};
ProgressInfo full_report(const FullReportFields& f);

// The feature stage's first full report: skipped pictures count as done.
// Reads the job's "folder", "main_body" and "scan_or_in" (absent ones as null).
ProgressInfo first_full_report(const JobParam& job, std::int64_t processed_items, std::int64_t image_total);

// The report a job (a scan, a rebuild) ends with: marked by kFinalReportKey, which
// only the index build's last report and a scan's report for a gallery without rows
// carry, with its gallery and `indexed_image` counted. A scan's also holds the other
// figures its outcome is stored from. A job process that ends without one did not
// finish its job.
bool is_final_report(const ordered_json& report);

// One item of a progress queue: a report map, or a text (a fatal error of the job).
struct ProgressItem {
  bool is_text = false;
  std::string text;
  ordered_json report = ordered_json::object();

  static ProgressItem of_report(ordered_json r) { return {false, {}, std::move(r)}; }
  static ProgressItem of_text(std::string t) { return {true, std::move(t), ordered_json::object()}; }
};

// One line (without the newline) for the child's report channel: a report as its
// JSON object, a text item as a JSON string.
std::string encode_progress_item(const ProgressItem& item);
// The reverse. A line that is not a JSON object is a plain text item: a JSON string
// gives its text, anything else (garbage a crashing child left) the line itself.
ProgressItem decode_progress_line(std::string_view line);

// The control message the window sends a child to stop its job.
std::string stop_message_line();
bool is_stop_message(std::string_view line);

// Python-like truth of a job value (null, false, 0, "" and empty containers are false).
bool json_truthy(const ordered_json& v);

// Registers the report type for queued signal delivery (idempotent).
void register_job_metatypes();

}  // namespace pixorant

Q_DECLARE_METATYPE(pixorant::ordered_json)
