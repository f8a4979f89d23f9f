/*
 * Counts the picture files in a folder tree, or lists those directly inside one folder, judging a
 * file by its name's ending alone. The count can run in a process of its own: count_job_line
 * builds the JSON job, count_role_main reads it from the control input, and answer_count_job walks
 * the tree and writes the number as one line to the report descriptor, in the form
 * parse_count_line accepts. Counting and listing share ending_index, so both match names by the
 * same rule.
 */
#include "jobs/folder_count.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/logger.h"
#include "core/settings.h"
#include "jobs/child_roles.h"
#include "jobs/folder_walk.h"

namespace pixorant {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// An empty list means the standard endings from Settings, not that nothing matches.
std::vector<std::string> endings_or_standard(const std::vector<std::string>& endings) {
  if (!endings.empty()) return endings;
  return {Settings::ALLOWED_IMAGE_FORMATS_END_WITH.begin(), Settings::ALLOWED_IMAGE_FORMATS_END_WITH.end()};
}

// Which ending `name` carries: the first of `endings` it ends with, or npos.
std::size_t ending_index(std::string_view name, const std::vector<std::string>& endings) {
  const std::string lower_name = lower(name);
  for (std::size_t i = 0; i < endings.size(); ++i) {
    // Endings are given without their dot and case is ignored on both sides: "A.JPG" becomes
    // "a.jpg" and matches "jpg" through the tail ".jpg", while "ajpg" does not.
    const std::string tail = "." + lower(endings[i]);
    if (lower_name.size() >= tail.size() && lower_name.ends_with(tail)) return i;
  }
  return std::string::npos;
}

// The folder's path without doubled or trailing separators ("/" stays "/").
std::string normal_folder(const std::string& directory) {
  // "/a//b/" is normalised to "/a/b/", and the loop then cuts it to "/a/b".
  std::string s = fs::path(directory).lexically_normal().generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

bool matches_picture_ending(std::string_view name, const std::vector<std::string>& endings) {
  return ending_index(name, endings_or_standard(endings)) != std::string::npos;
}

std::int64_t count_image_files(const std::string& directory, const std::vector<std::string>& image_formats,
                               const std::vector<std::string>& skipped_folders) {
  // In a role process run_child_role has pointed descriptor 1 at the error stream, so this line
  // cannot mix with the count on report_fd.
  std::printf("count_image_files %s\n", directory.c_str());
  std::fflush(stdout);
  const AppLog& logger = app_log();
  const std::vector<std::string> endings = endings_or_standard(image_formats);
  std::int64_t count = 0;
  FolderWalk walk;
  walk.skipped_folders = skipped_folders;
  walk.pass_over_unreadable_subfolders = true;
  walk.on_file = [&](const fs::directory_entry& entry, const std::string&) {
    if (ending_index(entry.path().filename().string(), endings) != std::string::npos) ++count;
  };
  try {
    walk_folder_tree(directory, walk, logger);
  } catch (const fs::filesystem_error& e) {
    logger.error(directory + " counting image files: " + e.code().message());
    // The partial count is dropped: a failed walk gives 0, just as a folder without pictures does.
    return 0;
  } catch (const std::exception& e) {
    logger.error(directory + " counting image files: " + e.what());
    return 0;
  }
  return count;
}

std::vector<ordered_json> find_image_files_in_directory(const std::string& directory,
                                                        const std::vector<std::string>& image_formats) {
  const std::vector<std::string> endings = endings_or_standard(image_formats);
  // One bucket per ending puts the result in the order of the endings: with jpg before png,
  // "b.png" met first still comes after "a.jpg".
  std::vector<std::vector<std::string>> by_ending(endings.size());
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A separate error code, so that one entry whose type cannot be read does not end the listing;
    // it is then judged by its name.
    std::error_code dec;
    if (it->is_directory(dec)) continue;
    const std::string name = it->path().filename().string();
    const std::size_t i = ending_index(name, endings);
    if (i != std::string::npos) by_ending[i].push_back(name);
  }
  // Reached with an error when the folder cannot be opened or the listing breaks off; names
  // already gathered are dropped.
  if (ec) {
    app_log().error("Error finding image files: " + ec.message());
    return {};
  }
  const std::string base = normal_folder(directory);
  const std::string prefix = base == "/" ? base : base + "/";
  std::vector<ordered_json> out;
  for (const auto& names : by_ending)
    for (const std::string& name : names) out.push_back(ordered_json{{"path", prefix + name}});
  return out;
}

std::string count_job_line(const std::string& folder, const std::vector<std::string>& image_formats,
                           const std::vector<std::string>& skipped_folders) {
  ordered_json job = ordered_json::object();
  job["folder"] = folder;
  job["image_formats"] = image_formats;
  job["skipped_folders"] = skipped_folders;
  // Without an indent the dump is a single line, with newlines inside names escaped; next_line
  // cuts the job at the first newline.
  return job.dump();
}

std::optional<std::int64_t> parse_count_line(std::string_view line) {
  std::int64_t n = 0;
  const auto [end, err] = std::from_chars(line.data(), line.data() + line.size(), n);
  // The number must fill the whole line: "12" gives 12, while "", "12\n", "-1" and an overflowing
  // value give nullopt.
  if (err != std::errc() || end != line.data() + line.size() || n < 0) return std::nullopt;
  return n;
}

int count_role_main(ChildContext& ctx) {
  std::string why;
  const auto job = ctx.control.read_job(&why);
  if (!job) {
    app_log().error("The count process got no job: " + why);
    return kChildExitBadStart;
  }
  return answer_count_job(ctx, *job);
}

int answer_count_job(ChildContext& ctx, const ordered_json& job) {
  const auto texts = [&](const char* key) {
    std::vector<std::string> out;
    // A missing key or a non-array gives an empty list, which for the formats selects the standard
    // endings.
    if (const auto it = job.find(key); it != job.end() && it->is_array())
      for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
  };
  const auto folder = job.find("folder");
  if (folder == job.end() || !folder->is_string()) {
    app_log().error("The count process got no folder.");
    return kChildExitBadStart;
  }
  const std::int64_t n = count_image_files(folder->get<std::string>(), texts("image_formats"), texts("skipped_folders"));
  const std::string line = std::to_string(n) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    // A write may take only part of the line, so the rest follows from `done`. SIGPIPE is ignored
    // in a role process, so a closed reader ends in kChildExitFailed.
    const ssize_t w = ::write(ctx.report_fd, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return kChildExitFailed;
    done += static_cast<std::size_t>(w);
  }
  return kChildExitOk;
}

}  // namespace pixorant
