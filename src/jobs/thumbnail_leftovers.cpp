#include "jobs/thumbnail_leftovers.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/logger.h"
#include "core/text_forms.h"
#include "core/thumbnail.h"
#include "core/utils.h"
#include "db/gallery_key.h"
#include "db/sqlite_sqlal.h"

namespace pixorant {

namespace fs = std::filesystem;

namespace {

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The writer's process id of "<32 hex>.jpg.tmp-<pid>-<n>"; 0 for any other name.
pid_t temporary_writer(std::string_view name) {
  constexpr std::string_view kMiddle = ".jpg.tmp-";
  if (name.size() < 32 + kMiddle.size() + 3 || !all_hex(name.substr(0, 32)) || name.substr(32, kMiddle.size()) != kMiddle)
    return 0;
  const std::string_view rest = name.substr(32 + kMiddle.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return 0;
  long pid = 0;
  const auto [p, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (ec != std::errc() || p != rest.data() + dash || pid <= 0 || pid > 0x7fffffff) return 0;
  const std::string_view n = rest.substr(dash + 1);
  if (!std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

bool is_live_process_of_this_program(pid_t pid) {
  if (pid <= 0) return false;
  if (pid == ::getpid()) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // The same executable file: a number the system gave again to another program's
  // process does not keep a temporary file for good.
  struct stat self {}, other {};
  if (::stat("/proc/self/exe", &self) != 0) return true;  // cannot tell: keep it
  // Unreadable: gone meanwhile, or another user's process, which is not ours.
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &other) != 0) return false;
  return self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

std::size_t remove_stale_thumbnail_temporaries(const std::string& folder) {
  if (folder.empty()) return 0;
  std::vector<fs::path> stale;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(folder), ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t writer = temporary_writer(it->path().filename().string());
    if (writer > 0 && !is_live_process_of_this_program(writer)) stale.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const fs::path& p : stale) {
    std::error_code rm;
    if (fs::remove(p, rm)) ++removed;
    else if (rm) app_log().warning("a thumbnail's temporary file left by an ended process stays: " + p.string() + ": " + rm.message());
  }
  return removed;
}

void remove_thumbnail_temporaries_of_ended_jobs() {
  if (const std::size_t removed = remove_stale_thumbnail_temporaries(thumbnail_folder()))
    app_log().info("Removed " + std::to_string(removed) + " thumbnail temporaries left by ended processes");
}

namespace {

// The text of a batch list; nullopt when there is none.
std::optional<std::string> list_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ThumbnailBatchList::ThumbnailBatchList(std::string thumbnail_folder, const std::string& gallery)
    : folder_(std::move(thumbnail_folder)),
      path_((fs::path(folder_) / (generate_md5(gallery_key(gallery)) + ".batch-thumbnails")).string()) {}

bool ThumbnailBatchList::begin(const std::vector<std::string>& picture_paths, std::string* error) {
  ordered_json list = ordered_json::array();
  // A list still there is an earlier batch's whose thumbnails could not be cleared:
  // its pictures stay listed until a clearing gets to them.
  if (const auto text = list_text(path_)) {
    if (const auto earlier = json_loads(*text); earlier && earlier->is_array())
      for (const auto& item : *earlier)
        if (item.is_string()) list.push_back(item);
  }
  for (const std::string& p : picture_paths) list.push_back(p);
  const std::string tmp = path_ + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << json_dumps(list) << '\n';
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      if (error) *error = "cannot write " + tmp;
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, path_, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    if (error) *error = "cannot write " + path_ + ": " + ec.message();
    return false;
  }
  return true;
}

void ThumbnailBatchList::end() {
  std::error_code ec;
  fs::remove(path_, ec);
}

std::size_t ThumbnailBatchList::clear_leftover(SQLiteSQLAL& sql) {
  // A list half written by a killed run was never renamed into place; its batch had
  // written no thumbnail yet. (Scans of one gallery never run at once.)
  const std::string half = fs::path(path_).filename().string() + ".tmp-";
  std::vector<fs::path> halves;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(folder_), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(half)) halves.push_back(it->path());
  for (const fs::path& p : halves) fs::remove(p, ec);
  const auto text = list_text(path_);
  if (!text) return 0;
  std::string why;
  const auto list = json_loads(*text, &why);
  if (!list || !list->is_array()) {
    app_log().warning(path_ + " cannot be read (" + why + "); its thumbnails stay");
    end();
    return 0;
  }
  std::size_t removed = 0;
  for (const auto& item : *list) {
    if (!item.is_string()) continue;
    const std::string& picture = item.get_ref<const std::string&>();
    const std::optional<bool> has_row = sql.path_has_row(picture);
    if (!has_row) {
      app_log().warning(path_ + ": the rows cannot be looked up; the listed thumbnails stay");
      return removed;
    }
    if (*has_row) continue;
    std::error_code rm;
    if (fs::remove(fs::path(folder_) / thumbnail_file_name(picture), rm)) ++removed;
  }
  end();
  if (removed > 0)
    app_log().warning("removed " + std::to_string(removed) +
                      " thumbnails of a batch whose rows were rolled back (a killed scan)");
  return removed;
}

}  // namespace pixorant
