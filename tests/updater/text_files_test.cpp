/*
 * Checks how the updater reads and writes its text and JSON files. Text must be strict UTF-8 and
 * comes back as trimmed lines, and JSON goes out as indented ASCII. Failures show as an empty
 * optional or false, with a string passed in for the error.
 */
#include "updater/text_files.h"

#include <gtest/gtest.h>

#include "updater/updater_support.h"

using namespace pixorant::updater;
using namespace pixorant::testsupport;

TEST(IsUtf8, StrictForms) {
  struct Case {
    const char* bytes;
    bool ok;
  };
  // U+1F600 in four bytes is accepted, while F4 90 80 80 would be U+110000, one past the last code
  // point.
  const Case cases[] = {
      {"plain", true},
      {"\xE4\xB8\xAD\xE6\x96\x87", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xE4\xB8", false},          // cut short
      {"\xB2\xE2", false},          // GBK
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.bytes), c.ok) << c.bytes;
}

TEST(ReadFromFile, LinesTrimmedBlankLinesKept) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // Blank lines stay, so positions still match the file, unlike in list_lines. A final line ending
  // adds no extra empty line.
  const Case cases[] = {
      {"", {}},
      {"12\n\n  7  ", {"12", "", "7"}},
      {"a\r\nb\rc\n", {"a", "b", "c"}},
      {"\t\xE4\xB8\xAD \n", {"\xE4\xB8\xAD"}},
  };
  TempDir dir("text-files");
  for (const auto& c : cases) {
    write_file(dir.path() / "t.txt", c.bytes);
    std::string error;
    auto got = read_from_file(dir.path() / "t.txt", &error);
    // An empty file succeeds with no lines; only a failure gives an empty optional.
    ASSERT_TRUE(got) << error;
    EXPECT_EQ(*got, c.lines) << c.bytes;
  }
  write_file(dir.path() / "t.txt", "\xB2\xE2\n");
  std::string error;
  EXPECT_FALSE(read_from_file(dir.path() / "t.txt", &error));
  EXPECT_FALSE(read_from_file(dir.path() / "missing.txt", &error));
}

TEST(Json, WritesIndentedAsciiAndReadsItBack) {
  TempDir dir("json-files");
  const fs::path file = dir.path() / "v.json";
  ordered_json v;
  // z goes in before a to show that insertion order, not sorting, decides the output.
  v["z"] = ordered_json::array({1, 2.5});
  v["a"] = ordered_json::object();
  v["\xE4\xB8\xAD"] = "\xE6\x96\x87\xF0\x9F\x98\x80";
  v["n"] = nullptr;
  v["t"] = true;
  std::string error;
  ASSERT_TRUE(write_json(file, v, &error)) << error;
  EXPECT_EQ(read_file(file),
            "{\n    \"z\": [\n        1,\n        2.5\n    ],\n    \"a\": {},\n"
            "    \"\\u4e2d\": \"\\u6587\\ud83d\\ude00\",\n    \"n\": null,\n    \"t\": true\n}");
  auto back = read_json(file, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, v);

  write_file(file, "");
  EXPECT_FALSE(read_json(file, &error));
  // Missing parent folders are not created; the write fails.
  EXPECT_FALSE(write_json(dir.path() / "no" / "such" / "folder.json", v, &error));
}
