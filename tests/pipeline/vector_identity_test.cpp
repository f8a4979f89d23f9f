// What makes a gallery's vectors: the identity changes with every model file and
// rule a kind of vectors depends on, and with nothing else.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "models/model_layouts.h"
#include "pipeline/vector_identity.h"
#include "support/temp_dir.h"
#include "support/written_over.h"

using namespace pixorant;
namespace fs = std::filesystem;

namespace {

class VectorIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_model_digests_for_testing();
    for (const ModelKind m : all_model_kinds()) write(m, "model " + model_kind_id(m));
  }
  void TearDown() override { forget_model_digests_for_testing(); }

  void write(ModelKind m, const std::string& bytes) {
    const fs::path p = dir.path() / model_file_name(m);
    fs::remove(p);
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::string id(VectorKind kind, VectorRules rules = current_vector_rules()) {
    return vector_identity_under(kind, rules, dir.path()).digest;
  }

  testsupport::TempDir dir{"vector_identity"};
};

}  // namespace

TEST_F(VectorIdentityTest, TheDigestOfAFileIsItsSha256AndMissingFilesHaveAStandIn) {
  std::ofstream(dir.path() / "abc", std::ios::binary) << "abc";
  EXPECT_EQ(model_file_digest(dir.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(model_file_digest(dir.path() / "none"), "missing");
}

TEST_F(VectorIdentityTest, StableWithinAProcessAndTheSameForTheSameFiles) {
  for (const VectorKind k : {VectorKind::WholePicture, VectorKind::Subjects, VectorKind::Faces}) {
    const std::string first = id(k);
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(id(k), first);
    forget_model_digests_for_testing();
    EXPECT_EQ(id(k), first) << "read again, the same files give the same identity";
  }
  EXPECT_NE(id(VectorKind::WholePicture), id(VectorKind::Subjects));
  EXPECT_NE(id(VectorKind::Subjects), id(VectorKind::Faces));
}

// A digest is read once per file: the path's file is told by its device, inode, size,
// modification time and change time, and a model file that an update replaced or wrote over is
// read again, also where only the digests already read are looked at.
TEST_F(VectorIdentityTest, AModelFileThatChangedIsReadAgain) {
  const fs::path feature = dir.path() / model_file_name(ModelKind::Feature);
  const auto same_time = [&](const fs::path& p, fs::file_time_type t) { fs::last_write_time(p, t); };
  struct Case {
    const char* name;
    std::function<void()> change;
    bool changed;
  } cases[] = {
      {"untouched", [] {}, false},
      {"written over, another size", [&] { std::ofstream(feature, std::ios::binary) << "a longer feature model"; },
       true},
      {"written over, same size and time",
       [&] {
         ASSERT_TRUE(testsupport::write_over_keeping_size_and_time(
             feature, std::string(testsupport::file_bytes(feature).size(), 'x')));
       },
       true},  // its change time tells it
      {"written over, same size, later",
       [&] {
         const auto t = fs::last_write_time(feature);
         std::fstream(feature, std::ios::in | std::ios::out | std::ios::binary).put('Y');
         same_time(feature, t + std::chrono::seconds(2));
       },
       true},
      {"replaced by another file of the same size and time",
       [&] {
         const auto t = fs::last_write_time(feature);
         const auto size = fs::file_size(feature);
         const fs::path other = dir.path() / "new-feature";
         std::ofstream(other, std::ios::binary) << std::string(size, 'z');
         same_time(other, t);
         fs::rename(other, feature);
       },
       true},
      {"gone", [&] { fs::remove(feature); }, true},
  };
  set_installed_model_folder(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(ModelKind::Feature, "feature model one");
    const std::string before = id(VectorKind::WholePicture);
    read_model_digests();
    ASSERT_EQ(known_vector_identity(VectorKind::WholePicture)->digest, before);
    c.change();
    if (c.changed) {
      EXPECT_EQ(known_vector_identity(VectorKind::WholePicture), std::nullopt) << "changed, not known";
      read_model_digests();
    }
    const auto known = known_vector_identity(VectorKind::WholePicture);
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(known->digest != before, c.changed);
    EXPECT_EQ(id(VectorKind::WholePicture), known->digest);
  }
  set_installed_model_folder({});
}

TEST_F(VectorIdentityTest, ChangesWithEveryModelAKindRunsAndWithNoOther) {
  struct Case {
    ModelKind model;
    bool whole, subjects, faces;  // which kinds of vectors change with it
  } cases[] = {
      {ModelKind::Feature, true, true, false},
      {ModelKind::ProductDetector, false, true, false},
      {ModelKind::FaceFeature, false, false, true},
      {ModelKind::FaceDetector, false, false, true},
      {ModelKind::JewelryDetector, false, false, false},  // the jewelry switch is off in this build
  };
  for (const auto& c : cases) {
    const std::string w = id(VectorKind::WholePicture), s = id(VectorKind::Subjects), f = id(VectorKind::Faces);
    write(c.model, "replaced " + model_kind_id(c.model));
    forget_model_digests_for_testing();
    EXPECT_EQ(id(VectorKind::WholePicture) != w, c.whole) << model_kind_id(c.model);
    EXPECT_EQ(id(VectorKind::Subjects) != s, c.subjects) << model_kind_id(c.model);
    EXPECT_EQ(id(VectorKind::Faces) != f, c.faces) << model_kind_id(c.model);
  }
  // A model file that goes is a change too.
  const std::string w = id(VectorKind::WholePicture);
  fs::remove(dir.path() / model_file_name(ModelKind::Feature));
  forget_model_digests_for_testing();
  EXPECT_NE(id(VectorKind::WholePicture), w);
}

TEST_F(VectorIdentityTest, ChangesWithEveryRuleAKindFollows) {
  const VectorRules now = current_vector_rules();
  struct Case {
    VectorRules rules;
    bool whole, subjects, faces;
    const char* what;
  } cases[] = {
      {{now.reader_orientation + 1, now.picture_entries, now.face_crop, now.face_detection}, true, true, true,
       "orientation"},
      {{now.reader_orientation, now.picture_entries + 1, now.face_crop, now.face_detection}, false, true, true,
       "entries of a picture"},
      {{now.reader_orientation, now.picture_entries, now.face_crop + 1, now.face_detection}, false, false, true,
       "face crop"},
      {{now.reader_orientation, now.picture_entries, now.face_crop, now.face_detection + 1}, false, false, true,
       "face detection"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(id(VectorKind::WholePicture, c.rules) != id(VectorKind::WholePicture), c.whole) << c.what;
    EXPECT_EQ(id(VectorKind::Subjects, c.rules) != id(VectorKind::Subjects), c.subjects) << c.what;
    EXPECT_EQ(id(VectorKind::Faces, c.rules) != id(VectorKind::Faces), c.faces) << c.what;
  }
}

// Galleries scanned before the face detection rule was one of the recorded rules kept
// the identity of the sources without it: a face gallery of then asks for a rescan
// (its faces were found by an earlier rule), a gallery of whole pictures or subjects
// does not.
TEST_F(VectorIdentityTest, AFaceGalleryOfAnEarlierFaceRuleAsksForARescanAndNoOtherDoes) {
  set_installed_model_folder(dir.path());
  struct Case {
    VectorKind kind;
    const char* record;
    bool current;
  } cases[] = {
      {VectorKind::WholePicture, R"({"main_body": false, "cid": "298"})", true},
      {VectorKind::Subjects, R"({"main_body": true, "cid": "5"})", true},
      {VectorKind::Faces, R"({"main_body": true, "cid": "298"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    // The identity the earlier program recorded: the same sources without the face rule.
    ordered_json earlier = vector_identity_under(c.kind, current_vector_rules(), dir.path()).sources;
    earlier.erase("face_detection");
    const fs::path text = dir.path() / "earlier-sources";
    std::ofstream(text, std::ios::binary) << earlier.dump();
    ordered_json record = ordered_json::parse(c.record);
    ASSERT_EQ(vector_kind_of(record), c.kind);
    record[kRecordVectorIdentity] = model_file_digest(text);
    EXPECT_EQ(vectors_current(record), c.current);
    read_model_digests();
    EXPECT_EQ(vectors_current_if_known(record), std::optional<bool>(c.current));
    // Scanned again, it records the current identity and needs nothing more.
    record[kRecordVectorIdentity] = id(c.kind);
    EXPECT_TRUE(vectors_current(record));
  }
  set_installed_model_folder({});
}

TEST_F(VectorIdentityTest, ARecordIsCurrentOnlyWithTheCurrentIdentity) {
  struct Case {
    const char* record;
    VectorKind kind;
  } kinds[] = {
      {R"({"main_body": false, "cid": "298"})", VectorKind::WholePicture},
      {R"({"main_body": true, "cid": "5"})", VectorKind::Subjects},
      {R"({"main_body": 1, "cid": "298"})", VectorKind::Faces},
      {R"({"cid": "298"})", VectorKind::WholePicture},
  };
  for (const auto& k : kinds) EXPECT_EQ(vector_kind_of(ordered_json::parse(k.record)), k.kind) << k.record;

  set_installed_model_folder(dir.path());
  ordered_json record = ordered_json::parse(R"({"main_body": true, "cid": "-2", "image_storage_complete": 1})");
  // Not known before the files are read: the window's thread never reads them.
  EXPECT_EQ(vectors_current_if_known(record), std::optional<bool>(false)) << "no identity: a rescan is needed";
  record[kRecordVectorIdentity] = id(VectorKind::Subjects);
  forget_model_digests_for_testing();
  EXPECT_EQ(vectors_current_if_known(record), std::nullopt);
  read_model_digests();
  EXPECT_EQ(vectors_current_if_known(record), std::optional<bool>(true));
  EXPECT_TRUE(vectors_current(record));
  EXPECT_EQ(stored_vector_identity(record), id(VectorKind::Subjects));

  ordered_json other = record;
  other[kRecordVectorIdentity] = id(VectorKind::WholePicture);
  EXPECT_FALSE(vectors_current(other));
  other.erase(kRecordVectorIdentity);
  EXPECT_FALSE(vectors_current(other)) << "a record from before identities were kept";
  set_installed_model_folder({});
}
