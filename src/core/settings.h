#pragma once
// Process-wide constants of the application. Every value is fixed here except the
// secrets (model keys and the database key), which live in the installation's key
// file beside the program and are made once, on first use, when missing.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pixorant {

// One instance per process; a later request with other arguments gets the same one.
template <class T>
class SingletonMeta {
 public:
  static T& instance() {
    static T inst;
    return inst;
  }
};

class Settings : public SingletonMeta<Settings> {
 public:
  // Window chrome.
  static inline bool ENABLE_CUSTOM_TITLE_BAR = true;
  static inline int MENU_WIDTH = 240;
  static inline int LEFT_BOX_WIDTH = 240;
  static inline int RIGHT_BOX_WIDTH = 240;
  static inline int TIME_ANIMATION = 500;
  static inline std::string BTN_LEFT_BOX_COLOR = "background-color: rgb(44, 49, 58);";
  static inline std::string BTN_RIGHT_BOX_COLOR = "background-color: #ff79c6;";
  static inline std::string MENU_SELECTED_STYLESHEET =
      "\n    border-left: 22px solid qlineargradient(spread:pad, x1:0.034, y1:0, x2:0.216, y2:0, "
      "stop:0.499 rgba(255, 121, 198, 255), stop:0.5 rgba(85, 170, 255, 0));\n"
      "    background-color: rgb(40, 44, 52);\n    ";
  static inline std::string CREDITS_LABEL = "";
  static inline std::string description = "Pixorant";
  static inline std::string titleLeftApp = "";
  static inline std::string titleLeftDescription = "";
  static inline int PAGE_SIZE = 300;
  // The host is a deployment setting (see set_service_host); the path is fixed.
  static inline std::string check_version_url = "https://www.pixorant.com/update";
  static inline bool thumbnail_Switch_zhubao = true;
  static constexpr bool ZHUBAO_DETECT = false;

  // Default data folders. Drive D never exists here; the settings store moves them
  // into the user's application-data folder.
  static inline std::string thumbnail_folder =
      ZHUBAO_DETECT ? "D:\\Pixorant-zhubao3\\thumbnail_folder" : "D:\\Pixorant\\thumbnail_folder";
  static inline std::string data_index_folder =
      ZHUBAO_DETECT ? "D:\\Pixorant-zhubao3\\data_index_folder" : "D:\\Pixorant\\data_index_folder";
  static inline std::string temp_folder =
      ZHUBAO_DETECT ? "D:\\Pixorant-zhubao3\\temp_folder" : "D:\\Pixorant\\temp_folder";
  static inline std::string all_data_folder = ZHUBAO_DETECT ? "D:\\Pixorant-zhubao3" : "D:\\Pixorant";

  static const std::array<std::string_view, 61> ALLOWED_IMAGE_FORMATS_END_WITH;
  static const std::string ALLOWED_IMAGE_FORMATS;
  // Subject category label -> subject-class code; "无主体(整体识别)" has no code.
  static inline std::vector<std::pair<std::string, std::optional<std::string>>> MAIN_BODY_DICT = {
      {"服装", "0"},   {"上衣", "0"},    {"下装", "2"},     {"裙装", "1"},
      {"内衣", "21"},  {"鞋靴", "4"},    {"箱包", "3"},     {"珠宝配饰", "5"},
      {"美妆", "7"},   {"家具", "9"},    {"手机壳", "-2"},  {"灯饰", "-2"},
      {"纽扣", "5"},   {"无主体(整体识别)", std::nullopt}, {"玩具", "10"},
      {"瓶饮", "7"},   {"数码家电", "22"}, {"五金", "22"},  {"人脸", "298"},
      {"所有主体(行业)", "-2"},
  };
  // The entry for `label`: nullopt when the label is absent; a present entry may hold no code.
  static std::optional<std::optional<std::string>> main_body_code(std::string_view label);
  // Lower-case ending (without dot) of `file_name` is one of the accepted endings.
  static bool is_allowed_image(std::string_view file_name);

  // Read-only accessors.
  std::string MODEL_KEY() const;
  std::string Feature_Model() const { return "libopenblas64__vzali20.3.21-gcc_10_3_0.dll"; }
  std::string MODEL_DET() const;
  std::string DT_MODEL() const { return "libopenblas64__vdet0.3.21-gcc_10_3_0.dll"; }
  std::string ZHUBAO_MODEL() const { return "libopenblas64__vzy0.3.21-gcc_10_3_0.dll"; }
  std::string ZHUBAO_KEY() const { return MODEL_KEY(); }
  std::string FACE_DET_KEY() const;
  std::string FACE_DET_MODEL() const { return "qt6tifwidgetsd3.dll"; }
  std::string FACE_REC_KEY() const { return FACE_DET_KEY(); }
  std::string FACE_REC_MODEL() const { return "qt6tifwidgetsr3.dll"; }
  int EMB_SIZE() const { return 512; }
  std::string SQL_KEY() const;
  std::string PLATFORM() const { return "image_search"; }
  std::string SOFT_VERSION() const { return "2.2.18"; }

  // The key file: "keys.ini" in the installation folder (the current folder) unless
  // set otherwise. Changing it forgets keys read before.
  static void set_key_file(const std::filesystem::path& path);
  static std::filesystem::path key_file();
  // True when the key file holds `name` (or this process has it already), without
  // making any key that is missing.
  static bool key_stored(const std::string& name);
  // Replaces the host of check_version_url (and of the other service addresses).
  static void set_service_host(const std::string& host);
  static std::string service_host();
  // "https://" + host + path.
  static std::string service_url(std::string_view path);

  // Runs once per process before any other code of the program: silences library
  // warnings and raises faiss' log threshold.
  static void init_process();

 private:
  friend class SingletonMeta<Settings>;
  Settings() = default;
};

// Key generation and storage, exposed for the model tools and tests.
namespace keys {
// A Fernet key: 32 random bytes in URL-safe Base64 with padding (44 characters).
std::string new_fernet_key();
// 14 random lower-case letters and digits.
std::string new_sql_key();
// Reads the named key from the key file, making and storing every missing key once
// (under a lock, so two processes never make different keys). Throws on I/O errors.
std::string get(const std::string& name);
}  // namespace keys

}  // namespace pixorant
