#include "jobs/gallery_store.h"

#include "core/logger.h"

namespace pixorant {

namespace {

// Until the settings store is linked in: records read as empty and nothing is stored.
class UnavailableGalleryStore final : public GalleryStore {
 public:
  JobParam get_category_dict(const std::string& category) override {
    app_log().error("No settings store: no gallery record for " + category);
    return JobParam::object();
  }
  std::vector<std::string> get_category_dict_keys() override {
    app_log().error("No settings store: no gallery folders");
    return {};
  }
  void save_category_dict(JobParam&) override { app_log().error("No settings store: gallery record not stored"); }
  void save_category_dict_complete(const ProgressInfo&) override {
    app_log().error("No settings store: scan outcome not stored");
  }
};

}  // namespace

std::shared_ptr<GalleryStore> settings_gallery_store(const std::string&) {
  return std::make_shared<UnavailableGalleryStore>();
}

}  // namespace pixorant
