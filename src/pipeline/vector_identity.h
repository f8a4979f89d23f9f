#pragma once
// Which models and rules made a gallery's vectors. A gallery's vectors are only
// comparable with vectors of the same models and rules, so its record keeps the
// identity they were made with; a rescan reads again, and a search leaves out, a
// gallery whose identity is not the current one.

#include <filesystem>
#include <optional>
#include <string>

#include "core/text_forms.h"
#include "settings/setting_manager.h"  // the record's keys

namespace pixorant {

// What a gallery's vectors are vectors of, as its record's "main_body" and "cid" say.
enum class VectorKind { WholePicture, Subjects, Faces };
VectorKind vector_kind_of(const ordered_json& record);

// The program's rules that shape vectors (vector_recipe.h); tests vary them.
struct VectorRules {
  int reader_orientation;
  int picture_entries;
  int face_crop;
  int face_detection;
};
VectorRules current_vector_rules();

struct VectorIdentity {
  ordered_json sources;  // {"kind": ..., "reader_orientation": 1, ..., "feature": "<sha256 of the file>", ...}
  std::string digest;    // sha256 of the sources' text: what records keep and compare
};

// The identity of what a scan of `kind` makes with the installed model files in
// `model_dir` (see set_installed_model_folder when empty): the rules of
// vector_recipe.h and the digest of each model file it runs, as installed (a missing
// or unreadable file has a stand-in of its own). Never loads a model.
VectorIdentity current_vector_identity(VectorKind kind, const std::filesystem::path& model_dir = {});
// The same under other rules.
VectorIdentity vector_identity_under(VectorKind kind, const VectorRules& rules, const std::filesystem::path& model_dir);

// The same from the digests this process has read already, without reading any
// file: nullopt while one of them is not known or its file has changed since (for
// the window's thread, which only looks at the files' facts).
std::optional<VectorIdentity> known_vector_identity(VectorKind kind, const std::filesystem::path& model_dir = {});
// Reads the digest of every installed model file (slow: off the window's thread), so
// that known_vector_identity knows every kind afterwards.
void read_model_digests(const std::filesystem::path& model_dir = {});

// The identity `record` keeps; "" for a gallery stored before identities were kept
// (its models cannot be known, so it counts as needing a rescan).
std::string stored_vector_identity(const ordered_json& record);

// True when the vectors of the gallery with `record` were made by what makes them now.
bool vectors_current(const ordered_json& record, const std::filesystem::path& model_dir = {});

// vectors_current from the digests already read: nullopt while they are not known.
std::optional<bool> vectors_current_if_known(const ordered_json& record, const std::filesystem::path& model_dir = {});

// The folder of the installed model files that an empty `model_dir` stands for: the
// current folder (the program enters its installation folder at start) unless set
// (tests and tools that run elsewhere).
void set_installed_model_folder(const std::filesystem::path& folder);

// SHA-256 (hex) of the file's bytes, read once per process for each path and read
// again once the path names a changed file (its device, inode, size or modification
// time differ); "missing" or "unreadable: <reason>" when it cannot be read.
std::string model_file_digest(const std::filesystem::path& path);
// Forgets the digests read so far (tests that replace a model file).
void forget_model_digests_for_testing();

}  // namespace pixorant
