#pragma once
// The one way the program opens a picture file: a scoped reader that yields the
// picture as RGB (three 8-bit channels in the order R, G, B), upright (the file's
// EXIF orientation applied, as a camera's user saw it), shrunk to a size cap.
// Common formats are decoded by libjpeg (JPEG) and Qt's image readers; uncommon
// ones are first turned into a temporary JPEG by the converter "loadData/load"
// (ImageMagick's convert).
//
//   ImageReadContext reader(path);
//   if (!reader.enter()) { log(reader.error()); return; }
//   cv::Mat mine = reader.image().clone();   // the reader's picture dies with its scope
//
// Failures come back as values, never as exceptions.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "core/decode_limit.h"
#include "core/file_facts.h"
#include "imaging/decode_budget.h"

class QTemporaryFile;

namespace pixorant {

enum class ImageReadFailure {
  None,
  // The converter ended with a status other than 0, ran past its time limit or was
  // stopped. Text: "Error message: " followed by its standard error.
  Converter,
  // The file opened directly (a GIF, or a converter's output) is of no known format.
  UnidentifiedFormat,
  // Everything else: unreadable, damaged or missing file, converter not startable,
  // memory.
  General,
};

struct ImageReadStatus {
  ImageReadFailure failure = ImageReadFailure::None;
  std::string error;
  bool ok() const { return failure == ImageReadFailure::None; }
};

// Asked while a converter runs; true ends the run (the picture then fails).
using CancelCheck = std::function<bool()>;

// The failure text of a picture whose file was replaced or written over between two
// reads of it (or during one).
inline constexpr const char* kFileChangedText = "the file changed while it was read";

// True when `path` still names the file a reader stamped before its decode
// (ImageReadContext::stamp): a read made since then read that same file. False when
// it was replaced, written over or touched since, or when either stamp is unknown.
bool still_the_file_read(const std::string& path, const std::optional<FileStamp>& read);

// How a path is opened, decided by its lower-cased ending alone.
enum class ImageRoute {
  Layered,           // "psd": the converter, first stored image only
  MergingConverter,  // the converter with all layers merged
  TiffThenMerging,   // "tif"/"tiff": Qt first, the merging converter when Qt fails
  PlainConverter,    // the converter without merging
  Library,           // Qt's readers, shrunk to the cap
  FirstFrame,        // "gif": Qt's reader, first frame, no cap
};
ImageRoute image_route(std::string_view path);

// Longest side allowed: 2048, or 5120 when the picture is shown large.
constexpr int kImageCap = 2048;
constexpr int kImageCapLarge = 5120;
// Largest decoded picture accepted, in bytes: the program's one decode limit.
constexpr long long kDecodeLimitBytes = static_cast<long long>(kDecodeLimitMiB) << 20;

// The size a picture of `size` is shrunk to so that it fits within cap x cap: the
// longer side becomes the cap, the other side the whole number (at least 1) that
// keeps the aspect ratio closest. Pictures within the cap keep their size.
cv::Size fit_within_cap(cv::Size size, int cap);

// What a reader's picture is for. `Cap`: every use, at the size cap. `FeatureInput`:
// only the whole picture's feature input and its thumbnail, which keep all their
// detail in a much smaller picture, so a JPEG file is decoded at the largest
// reduction that lands at or just under the feature input's side (a scan of whole
// pictures and a query by a whole picture read so, and give the model the same
// pixels). `Detection`: the product detector's input and the whole picture's
// feature input, so a JPEG file is decoded at the largest reduction that keeps its
// longer side at or just under the detector's input and each side at the feature
// input's (a subject scan reads so, and reads a file again larger when a subject it
// found needs more pixels). Other files are read as with `Cap`.
enum class PictureNeed { Cap, FeatureInput, Detection };

class ImageReadContext {
 public:
  explicit ImageReadContext(std::string filepath, bool read_image = false, CancelCheck cancel = {});
  // A reader with the 2048 cap, for `need`.
  ImageReadContext(std::string filepath, PictureNeed need, CancelCheck cancel = {});
  // A reader with the 2048 cap that decodes a JPEG file at the largest reduction
  // that lands at or just under `at_least` (upright pixels) on each side; other
  // files are read as with PictureNeed::Cap.
  ImageReadContext(std::string filepath, cv::Size at_least, CancelCheck cancel = {});
  explicit ImageReadContext(const std::filesystem::path& filepath, bool read_image = false,
                            CancelCheck cancel = {});
  explicit ImageReadContext(const char* filepath, bool read_image = false, CancelCheck cancel = {})
      : ImageReadContext(std::string(filepath), read_image, std::move(cancel)) {}
  ~ImageReadContext();  // leaves the scope
  ImageReadContext(const ImageReadContext&) = delete;
  ImageReadContext& operator=(const ImageReadContext&) = delete;

  // Enters the scope: opens the picture. False on failure, with failure()/error()
  // telling why; nothing of the reader then remains (no picture, no temporary file).
  // One entry per reader.
  bool enter();
  // The RGB picture (CV_8UC3), valid until exit() or destruction; empty before.
  const cv::Mat& image() const { return img_; }
  // The size the picture has at the cap (fit_within_cap of its size in the file),
  // whatever size image() was read at. Empty before the scope is entered.
  cv::Size cap_size() const { return cap_size_; }
  // The picture's own size in the file, upright: what a record tells of the picture.
  // For a file the converter reads, the size it gave. Empty before the scope is
  // entered.
  cv::Size file_size() const { return file_size_; }
  PictureNeed need() const { return need_; }
  // The file the path named just before it was decoded (nullopt before the scope is
  // entered): a second read of the same picture checks that it reads that file.
  const std::optional<FileStamp>& stamp() const { return stamp_; }
  // True when a reader for PictureNeed::FeatureInput reads this file into other
  // pixels than this one does (a JPEG decoded at a smaller scale for the feature).
  bool feature_input_read_differs() const { return feature_read_differs_; }
  ImageReadFailure failure() const { return status_.failure; }
  const std::string& error() const { return status_.error; }
  const ImageReadStatus& status() const { return status_; }
  // Leaves the scope: releases the picture and deletes the temporary file. Safe to
  // call more than once.
  void exit();

  const std::string& filepath() const { return filepath_; }
  bool read_image() const { return read_image_; }
  // The temporary converter output while the scope is open; empty otherwise.
  std::string temp_file() const;

  // Converter commands with the cap taken from read_image(). The input is made
  // absolute; the output path is used as given.
  ImageReadStatus create_thumbnail_from_psd(const std::string& input_path, const std::string& output_path);
  ImageReadStatus convert_image(bool convert_flag, const std::string& input_path, const std::string& output_path);
  // The converter's "%wx%h" for the path, trimmed; the exit status is not checked.
  std::string get_image_size(const std::string& image_path);

  // The converter's arguments (after the program) for a conversion.
  std::vector<std::string> conversion_arguments(bool merge, bool first_image_only, const std::string& input_path,
                                                const std::string& output_path) const;

  static const std::array<std::string_view, 16> convert_suffix;
  static const std::array<std::string_view, 20> magick_suffix;
  static const std::array<std::string_view, 23> pillow_suffix;

  // Process-wide converter settings. The program is "loadData/load", resolved against
  // the current folder (the installation folder) when it runs; the time limit is
  // 120 s, after which the converter is ended and the picture fails.
  static void set_converter_program(std::filesystem::path program);
  static std::filesystem::path converter_program();
  static void set_converter_timeout(std::chrono::milliseconds limit);
  static std::chrono::milliseconds converter_timeout();

 private:
  bool fail(ImageReadFailure kind, std::string text);
  bool converter_route(bool merge, bool first_image_only);
  bool first_frame_route();

  // The routes by the picture's ending, on filepath_.
  bool read_routes();

  std::string filepath_;
  bool read_image_ = false;
  PictureNeed need_ = PictureNeed::Cap;
  cv::Size at_least_;
  CancelCheck cancel_;
  cv::Mat img_;
  cv::Size cap_size_;
  cv::Size file_size_;
  bool feature_read_differs_ = false;
  std::optional<FileStamp> stamp_;
  // The part of the process's decode budget the picture holds while it is open.
  DecodeBudget::Reservation held_;
  std::unique_ptr<QTemporaryFile> temp_file_;
  ImageReadStatus status_;
  bool entered_ = false;
};

// Opens the picture (JPEG with libjpeg, at the largest reduction that lands at or
// just under the size the cap gives, which is then kept; the rest with Qt's
// readers), turns it upright, drops any alpha channel (no blending) and shrinks it by area averaging
// to 2048 (5120 with `read_image`). Returns an
// independent RGB picture, or an empty one after printing "Cannot open image: <why>"
// (unreadable, unknown, damaged or truncated file) or "An error occurred: <why>"
// (anything else) on standard output; `error` receives <why>.
cv::Mat load_and_resize_if_necessary(const std::string& image_path, bool read_image, std::string* error = nullptr);

// The picture's (width, height) from its header; when Qt cannot tell, the largest
// of the converter's answers. Prints its result and its timing line.
std::pair<int, int> get_image_size(const std::string& image_path);
// Texts "WxH" -> (largest width, largest height); (0, 0) for none.
std::pair<int, int> find_max_size(const std::vector<std::string>& sizes);

// Opens a picture and hands back an independent RGB copy (the scope is left before
// returning). For callers that keep the pixels anyway.
struct ImageOpenResult {
  cv::Mat image;
  ImageReadStatus status;
  bool ok() const { return status.ok(); }
};
ImageOpenResult open_rgb_image(const std::string& path, bool read_image = false, CancelCheck cancel = {});

// Converter outputs are named "<temp folder>/pixorant-<process id>-XXXXXX.jpg".
inline constexpr const char* kConverterOutputPrefix = "pixorant-";

// Removes the converter outputs in `folder` (empty: the system's temporary folder)
// that processes which have ended left behind (a killed scan); answers how many.
std::size_t remove_stale_converter_outputs(const std::string& folder = {});

}  // namespace pixorant
