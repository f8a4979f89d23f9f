// Which refusal a search of one gallery gets for vectors it cannot score: a gallery
// no scan has finished is said to be unfinished, not to be of another model version.
#include "search/gallery_vectors.h"

#include <gtest/gtest.h>

using namespace pixorant;

namespace {

TEST(StaleVectorsVerdict, AGalleryNoScanFinishedIsRefusedAsUnfinished) {
  const struct {
    const char* name;
    const char* record;  // the gallery record, beside a healthy-looking one
    const char* refusal;
  } cases[] = {
      {"its only scan failed", R"({"folder": "/g", "image_storage_complete": 0})", kGalleryScanUnfinishedMessage},
      {"its import was cut off before its record said anything", R"({"folder": "/g"})",
       kGalleryScanUnfinishedMessage},
      {"stored before records kept an identity", R"({"folder": "/g", "image_storage_complete": 1})",
       kGalleryNeedsRescanMessage},
      {"scanned whole by other models, its last scan failed",
       R"({"folder": "/g", "image_storage_complete": 0, "vector_identity": "another"})", kGalleryNeedsRescanMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json records = ordered_json::object();
    records["/g"] = ordered_json::parse(c.record);
    const auto verdict = stale_vectors_verdict(records, std::string("/g"));
    ASSERT_TRUE(verdict);
    ASSERT_TRUE(verdict->refusal);
    EXPECT_EQ(*verdict->refusal, c.refusal);
  }
}

}  // namespace
