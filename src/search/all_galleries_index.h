#pragma once
// The index over all galleries ("0.index") as one gallery's build sees it. A rescan
// that changes nothing needs only the file's ids, so its vectors (the bulk of a
// large library) are read only when a whole write or a repair needs them; the
// entries the build gives its ids are taken from the gallery's own index when the
// file is written, never copied, and when few only they are written (kept beside the
// file, see index_changes_path). A missing or damaged file is made again from the
// gallery files, which it is the union of.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "search/index_files.h"

namespace pixorant {

class AllGalleriesIndex {
 public:
  AllGalleriesIndex(std::string path, int dim);

  const std::string& path() const { return path_; }

  // Starts a build: the ids of a file that is whole by its layout, else the file read
  // or made whole now. False with `error` set when it cannot be had.
  bool open(std::string* error);
  // The index read from its file, or made from the gallery files when missing or
  // damaged: a damaged file is kept aside as "<path>.damaged-<unix time>" and the
  // union of the gallery files that read correctly written in its place (notice()
  // then set). Null with `error` set.
  IndexPtr load(std::string* error);

  // The entries of the ids this build changes are the gallery index's entries of them
  // (as it stands when the file is written), so the build holds one copy of its
  // gallery's vectors for both files: `ids` are changed so. `gallery` must outlive the
  // write and be the same on every call; the caller takes an id out of it before it
  // removes the id here. False with `error` set when the entries cannot be had.
  bool take_from_gallery(const faiss::IndexIDMap& gallery, const std::vector<int64_t>& ids, std::string* error);
  // Removes every entry of `ids`.
  void remove(const std::vector<int64_t>& ids);
  // Adds these entries as they are (vectors read back from a file are unit length);
  // the file is read whole first (see whole()).
  bool add_unchanged(const std::vector<int64_t>& ids, const std::vector<std::vector<float>>& vectors,
                     std::string* error);
  // The index whole as this build has it now, for reading; read (and this build's
  // entries copied in) on the first call. Null with `error` set when the file cannot
  // be read.
  const faiss::IndexIDMap* whole(std::string* error);
  // The ids of the entries, whether or not the file is read whole.
  const std::vector<int64_t>& ids() const;

  // Whether this build changed the entries of `id`.
  bool changes(int64_t id) const { return touched_.count(id) != 0; }
  // Whether the file must be written: entries changed, or it was made anew.
  bool changed() const { return !touched_.empty() || remade_; }
  // Whether the file was missing and made from the gallery files.
  bool remade() const { return remade_; }
  // The write of what changed (see prepare_index_write); nullopt with `error` set.
  std::optional<PreparedIndexWrite> prepare_write(std::string* error);

  // "索引文件损坏，请联系客服解决" when a damaged file was rebuilt; else empty.
  const std::string& notice() const { return notice_; }

 private:
  // The union of the gallery files that read correctly (nothing written); null with
  // `error` set when one cannot be read for another reason than damage.
  IndexPtr union_of_gallery_files(std::string* error);
  // Writes the union of the gallery files in place of a damaged file and answers it;
  // null with `error` set, and the damaged file left where it is, when that fails.
  IndexPtr rebuild(std::string* error);
  // The file read, when it is not yet (see load); false with `error` set.
  bool read_file(std::string* error);
  // What the file is now: its entries but those of touched_ (unless merged_), then
  // the gallery's of touched_.
  IndexParts parts() const;
  void changed_ids() { ids_stale_ = true; }

  const std::string path_;
  const int dim_;
  std::string notice_;
  bool remade_ = false;            // the file was missing and made from the gallery files
  IndexPtr file_;                  // the file read, once it must be
  std::vector<int64_t> ids_only_;  // the file's ids while file_ is not read
  // file_ holds this build's entries too (whole() copied them in): no part but it.
  bool merged_ = false;
  // The ids whose entries this build changed: the file's own entries of them give way
  // to the gallery's.
  std::unordered_set<int64_t> touched_;
  const faiss::IndexIDMap* gallery_ = nullptr;
  mutable std::vector<int64_t> ids_;  // ids(), made again only after a change
  mutable bool ids_stale_ = true;
};

}  // namespace pixorant
