#pragma once
// What a killed scan leaves in the thumbnail folder, and how the next job clears it:
// the temporary file of a thumbnail written but not yet renamed into place, and the
// thumbnails of a batch whose rows were rolled back. A thumbnail is named by its
// picture's path alone, so only what can be proved to be nobody's is removed.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace pixorant {

class SQLiteSQLAL;

// True when `pid` is a running process of this program (the same executable file as
// the asking process); a process of another program that got the number does not count.
bool is_live_process_of_this_program(pid_t pid);

// Removes the temporaries in `folder`'s temporary folder (thumbnail_temporary_folder:
// thumbnails "<32 hex digits>.jpg.tmp-<pid>-<n>", batch lists
// "<32 hex digits>.batch-thumbnails.tmp-<pid>-<n>") whose writer is no live process of
// this program (its own are kept); answers how many were removed. While that folder
// is not there, the thumbnail folder itself is listed for them, where older
// installations wrote them, and the folder is made once every stale one there has
// gone: later calls list the temporaries alone, never every thumbnail.
std::size_t remove_stale_thumbnail_temporaries(const std::string& folder);
// The same for the process's thumbnail folder, logged; the next job of any kind (a
// scan, a rebuild) calls it first.
void remove_thumbnail_temporaries_of_ended_jobs();

// The list of the pictures whose thumbnails one batch of a gallery is writing, kept
// in the thumbnail folder as "<md5 of the gallery>.batch-thumbnails" (written through
// the temporary folder) from before the first thumbnail of the batch until its rows
// are committed. A run killed in between
// leaves it, and the gallery's next scan removes the listed thumbnails whose pictures
// have no row in any gallery. The thumbnails of other galleries are never named in it.
class ThumbnailBatchList {
 public:
  ThumbnailBatchList(std::string thumbnail_folder, const std::string& gallery);

  // Writes the list of the batch's pictures (whole, through a rename). False with
  // `error` set when it cannot: the batch may still be stored, unguarded.
  bool begin(const std::vector<std::string>& picture_paths, std::string* error = nullptr);
  // The batch's rows are committed (or none of its thumbnails stays): the list goes.
  void end();
  // Reads a list a killed run left and removes the listed thumbnails whose pictures
  // have no row anywhere; the list then goes, and so does a half-written one (looked
  // for among the temporaries, not the thumbnails). Answers how many thumbnails were
  // removed; a list or a lookup that fails leaves everything (logged).
  std::size_t clear_leftover(SQLiteSQLAL& sql);

  const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

}  // namespace pixorant
