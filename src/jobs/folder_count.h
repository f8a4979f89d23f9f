#pragma once
// The picture count of one gallery folder, and its process: the galleries page
// counts every folder in a child process of its own, so that a walk stuck on a
// stalled mount can be ended at close. The child reads one job line
// {"folder", "image_formats", "skipped_folders"} and writes one line: the number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text_forms.h"

namespace pixorant {

struct ChildContext;

inline constexpr std::string_view kCountRole = "count";

// A picture file's name: it ends with "." and one of `endings`, in any case (".png"
// itself is one). Empty `endings`: the standard picture endings.
bool matches_picture_ending(std::string_view name, const std::vector<std::string>& endings = {});

// The picture files under `directory` at any depth (walked as the scan walks,
// `skipped_folders` left out; a subfolder that cannot be read is passed over). 0 with
// one error line when the folder itself cannot be listed, or on any other failure.
std::int64_t count_image_files(const std::string& directory, const std::vector<std::string>& image_formats = {},
                               const std::vector<std::string>& skipped_folders = {});

// The picture files directly in `directory`, by ending in the order of the endings,
// then as listed: {"path": folder + "/" + name}. Empty with one error line when the
// folder cannot be listed.
std::vector<ordered_json> find_image_files_in_directory(const std::string& directory,
                                                        const std::vector<std::string>& image_formats = {});

// The job line of one count, and the child's answer read back.
std::string count_job_line(const std::string& folder, const std::vector<std::string>& image_formats,
                           const std::vector<std::string>& skipped_folders);
std::optional<std::int64_t> parse_count_line(std::string_view line);

// The body of the count process: reads the job, then answers it.
int count_role_main(ChildContext& ctx);
// Counts the job's folder and writes the number's line; the process's exit code.
int answer_count_job(ChildContext& ctx, const ordered_json& job);

}  // namespace pixorant
