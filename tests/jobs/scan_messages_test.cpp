/*
 * Checks the JSON messages a scan emits while it works: short status texts, full reports with a
 * fixed set of thirteen keys, and the one-line encoding that carries reports and plain texts
 * between processes. The tests call the message functions directly and share only the key list and
 * the helper that reads keys out of a report. Key order is compared as well as values, and one
 * report is compared as serialized text, so moving a field fails here even when its value is
 * right.
 */
#include "jobs/scan_messages.h"

#include <gtest/gtest.h>

using namespace pixorant;

namespace {

// Returns the keys in stored order, so that comparing the result catches a missing, an extra and a
// moved key alike.
std::vector<std::string> keys_of(const ordered_json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

// The order matters: each full report is expected to list exactly these keys in this sequence,
// whether or not the job supplied a value for them.
const std::vector<std::string> kFullKeys = {
    "sqlite",        "processed_items",        "processed_total_items", "title",          "main_body",
    "folder",        "estimated_time_remaining", "image_total",         "pending_image",  "inventory_image",
    "indexed_image", "exception_image",        "scan_or_in"};

}  // namespace

// The skipped part appears only when something was skipped, and the found count is not reduced by
// it: 3 found with 1 skipped still reads 3.
TEST(ScanMessages, FoundPicturesText) {
  struct Case {
    std::int64_t found, skipped;
    const char* text;
  } cases[] = {
      {0, 0, "已发现 0 张图片"},
      {1, 0, "已发现 1 张图片"},
      {12345, 0, "已发现 12345 张图片"},
      {3, 1, "已发现 3 张图片，跳过 1"},
      {100, 60, "已发现 100 张图片，跳过 60"},
  };
  for (const auto& c : cases) EXPECT_EQ(found_pictures_text(c.found, c.skipped), c.text) << c.found << "/" << c.skipped;
}

TEST(ScanMessages, StatusReportHasExactlyLabelText) {
  const auto r = status_report(kScanDoneText);
  EXPECT_EQ(keys_of(r), std::vector<std::string>{"label_text"});
  EXPECT_EQ(r["label_text"], "扫描完成...");
  EXPECT_EQ(status_report(kRecognitionStartText)["label_text"], "开始识别中...");
  EXPECT_TRUE(is_status_report(r));
}

TEST(ScanMessages, StatusReportRecognition) {
  // A status report is an object whose label_text is a non-empty string. Other keys beside it, as
  // in the last case, do not disqualify it.
  EXPECT_FALSE(is_status_report(ordered_json::object()));
  EXPECT_FALSE(is_status_report(ordered_json::parse(R"({"label_text": ""})")));
  EXPECT_FALSE(is_status_report(ordered_json::parse(R"({"label_text": 3})")));
  EXPECT_FALSE(is_status_report(ordered_json("text")));
  EXPECT_TRUE(is_status_report(ordered_json::parse(R"({"sqlite": true, "label_text": "x"})")));
}

TEST(ScanMessages, FolderTitle) {
  // The title is whatever follows the last slash. A trailing slash is not stripped first, so
  // "/a/b/" gives an empty title rather than "b".
  EXPECT_EQ(folder_title("/home/u/图库/shoes"), "shoes");
  EXPECT_EQ(folder_title("/"), "");
  EXPECT_EQ(folder_title("/a/b/"), "");
  EXPECT_EQ(folder_title("plain"), "plain");
  EXPECT_EQ(folder_title(""), "");
}

TEST(ScanMessages, FirstFullReportOfARescan) {
  JobParam job = ordered_json::parse(R"({"folder": "/g/鞋", "main_body": true, "scan_or_in": "scan", "cid": "4"})");
  const auto r = first_full_report(job, 3, 10);
  EXPECT_EQ(keys_of(r), kFullKeys);
  EXPECT_EQ(json_dumps(r),
            R"({"sqlite": true, "processed_items": 3, "processed_total_items": 10, "title": "\u978b", )"
            R"("main_body": true, "folder": "/g/\u978b", "estimated_time_remaining": "", "image_total": 10, )"
            R"("pending_image": 7, "inventory_image": 3, "indexed_image": "", "exception_image": "", )"
            R"("scan_or_in": "scan"})");
}

TEST(ScanMessages, FirstFullReportCases) {
  struct Case {
    const char* job;
    std::int64_t skipped, total, pending;
    const char* title;
  } cases[] = {
      {R"({"folder": "/g/a", "main_body": false, "scan_or_in": "exception"})", 0, 5, 5, "a"},
      {R"({"folder": "/g/a", "main_body": false, "scan_or_in": "scan"})", 60, 100, 40, "a"},
      {R"({"folder": "/", "main_body": false, "scan_or_in": "in"})", 0, 2, 2, ""},
  };
  for (const auto& c : cases) {
    const auto r = first_full_report(ordered_json::parse(c.job), c.skipped, c.total);
    EXPECT_EQ(keys_of(r), kFullKeys);
    EXPECT_EQ(r["processed_items"], c.skipped);
    EXPECT_EQ(r["processed_total_items"], c.total);
    EXPECT_EQ(r["image_total"], c.total);
    EXPECT_EQ(r["pending_image"], c.pending);
    EXPECT_EQ(r["inventory_image"], c.skipped);
    EXPECT_EQ(r["title"], c.title);
    // These two have no figure yet in a first report, which is told by an empty string and not by
    // 0.
    EXPECT_EQ(r["indexed_image"], "");
    EXPECT_EQ(r["exception_image"], "");
  }
}

TEST(ScanMessages, SaveProcessReport) {
  FullReportFields f;
  f.processed_items = 4;
  f.image_total = 9;
  f.folder = "/g/x";
  f.main_body = false;
  f.estimated_time_remaining = "0:01:23";
  f.exception_image = 1;
  f.scan_or_in = "in";
  const auto r = full_report(f);
  EXPECT_EQ(keys_of(r), kFullKeys);
  EXPECT_EQ(r["estimated_time_remaining"], "0:01:23");
  EXPECT_EQ(r["exception_image"], 1);
  // Derived, not set above: 9 images in total less 4 processed leaves 5, and the inventory figure
  // follows the processed one.
  EXPECT_EQ(r["pending_image"], 5);
  EXPECT_EQ(r["inventory_image"], 4);
}

TEST(ScanMessages, ReportReadersDefaults) {
  const auto r = ordered_json::parse(R"({"processed_items": 2})");
  EXPECT_EQ(report_value(r, "processed_items"), 2);
  // An absent key reads as an empty string, and an absent sqlite flag as false.
  EXPECT_EQ(report_value(r, "folder"), "");
  EXPECT_FALSE(report_sqlite(r));
  EXPECT_TRUE(report_sqlite(ordered_json::parse(R"({"sqlite": true})")));
}

TEST(ScanMessages, LinesKeepOrderTextsAndKinds) {
  ordered_json report = ordered_json::object();
  report["z"] = 1;
  report["a"] = "图片 \"quoted\"\nnext";
  report["m"] = {{"nested", {1, 2.5, nullptr}}};
  const std::string line = encode_progress_item(ProgressItem::of_report(report));
  // One item is one line, so a newline inside a value has to be escaped, or the reader would split
  // the item in two.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto back = decode_progress_line(line);
  ASSERT_FALSE(back.is_text);
  EXPECT_EQ(keys_of(back.report), (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(back.report, report);

  const auto text_line = encode_progress_item(ProgressItem::of_text("数据库错误:\nlocked"));
  EXPECT_EQ(text_line.find('\n'), std::string::npos);
  const auto text = decode_progress_line(text_line);
  ASSERT_TRUE(text.is_text);
  EXPECT_EQ(text.text, "数据库错误:\nlocked");
}

TEST(ScanMessages, AnythingButAnObjectIsATextItem) {
  // Valid JSON that is not an object, a truncated object and an empty line all come back as text,
  // unchanged. That is how stray output of a process reaches the reader as a message.
  for (const char* line : {"Traceback (most recent call last):", "[1, 2]", "42", "{\"cut\": ", ""}) {
    const auto item = decode_progress_line(line);
    EXPECT_TRUE(item.is_text) << line;
    EXPECT_EQ(item.text, line);
  }
}

TEST(ScanMessages, StopMessage) {
  EXPECT_TRUE(is_stop_message(stop_message_line()));
  EXPECT_FALSE(is_stop_message("stop?"));
  // The key alone is not enough; a false value does not stop anything.
  EXPECT_FALSE(is_stop_message(R"({"stop": false})"));
}

TEST(ScanMessages, Truthiness) {
  // Containers count by whether they are empty, not by their content: [0] is true although its one
  // element is false.
  for (const char* t : {"1", "true", "\"x\"", "[0]", "{\"a\": 1}", "0.5"})
    EXPECT_TRUE(json_truthy(ordered_json::parse(t))) << t;
  for (const char* f : {"0", "false", "\"\"", "[]", "{}", "null", "0.0"})
    EXPECT_FALSE(json_truthy(ordered_json::parse(f))) << f;
}
