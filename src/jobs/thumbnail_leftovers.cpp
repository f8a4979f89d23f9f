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

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The writer's process id of a temporary in the thumbnail folder: a thumbnail's
// "<32 hex>.jpg.tmp-<pid>-<n>" or a batch list's "<32 hex>.batch-thumbnails.tmp-<pid>-<n>"
// (an older installation wrote the lists' without "-<n>"); 0 for any other name.
pid_t temporary_writer(std::string_view name) {
  constexpr std::string_view kThumbnail = ".jpg.tmp-", kList = ".batch-thumbnails.tmp-";
  if (name.size() < 32 || !all_hex(name.substr(0, 32))) return 0;
  std::string_view rest = name.substr(32);
  bool counted = true;
  if (rest.starts_with(kThumbnail)) {
    rest.remove_prefix(kThumbnail.size());
  } else if (rest.starts_with(kList)) {
    rest.remove_prefix(kList.size());
    counted = false;
  } else {
    return 0;
  }
  const std::string_view pid_text = rest.substr(0, rest.find('-'));
  if (pid_text.size() < rest.size()) {
    if (!all_digits(rest.substr(pid_text.size() + 1))) return 0;
  } else if (counted) {
    return 0;
  }
  long pid = 0;
  const auto [p, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (pid_text.empty() || ec != std::errc() || p != pid_text.data() + pid_text.size() || pid <= 0 || pid > 0x7fffffff)
    return 0;
  return static_cast<pid_t>(pid);
}

struct Sweep {
  std::size_t removed = 0;
  bool whole = true;  // listed to its end, and every stale one is gone
  bool live_left = false;  // a live writer's temporary is there
};

// Removes the temporaries in `folder` whose writer is no live process of this program.
Sweep remove_stale_in(const fs::path& folder) {
  Sweep out;
  std::vector<fs::path> stale;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t writer = temporary_writer(it->path().filename().string());
    if (writer <= 0) continue;
    if (is_live_process_of_this_program(writer)) out.live_left = true;
    else stale.push_back(it->path());
  }
  if (ec) out.whole = false;
  for (const fs::path& p : stale) {
    std::error_code rm;
    if (fs::remove(p, rm)) {
      ++out.removed;
    } else if (rm) {
      out.whole = false;
      app_log().warning("a thumbnail's temporary file left by an ended process stays: " + p.string() + ": " + rm.message());
    }
  }
  return out;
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
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return 0;
  const fs::path temporaries = thumbnail_temporary_folder(folder);
  std::size_t removed = 0;
  if (!fs::is_directory(temporaries, ec)) {
    // Temporaries were written among the thumbnails before they had a folder of their
    // own (and still are when it cannot be made): the thumbnail folder is listed, once.
    // The temporary folder is made only after every temporary there has gone, so a
    // kill or a failure meanwhile, or a writer still at work there, lists it again at
    // the next start.
    const Sweep flat = remove_stale_in(folder);
    removed += flat.removed;
    if (flat.whole && !flat.live_left) fs::create_directory(temporaries, ec);
    if (!fs::is_directory(temporaries, ec)) return removed;
  }
  return removed + remove_stale_in(temporaries).removed;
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
  return write_thumbnail_folder_file(path_, json_dumps(list) + '\n', error);
}

void ThumbnailBatchList::end() {
  std::error_code ec;
  fs::remove(path_, ec);
}

std::size_t ThumbnailBatchList::clear_leftover(SQLiteSQLAL& sql) {
  // A list half written by a killed run was never renamed into place; its batch had
  // written no thumbnail yet. (Scans of one gallery never run at once.) Only the
  // temporaries are listed, not the thumbnails.
  const std::string half = fs::path(path_).filename().string() + ".tmp-";
  std::vector<fs::path> halves;
  std::error_code ec;
  for (fs::directory_iterator it(thumbnail_temporaries_location(folder_), ec), end; !ec && it != end;
       it.increment(ec))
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
