#pragma once
// The thumbnail file of a stored picture: the picture reduced to fit within 200 x 200
// (or a white 200 x 200 placeholder), as a JPEG carrying the picture's EXIF block,
// named by the MD5 of the picture's path text. The file is written under a temporary
// name in the thumbnail folder and renamed into place, so no reader ever sees half a
// thumbnail, even after a crash.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

#include "pipeline/pipeline_types.h"

namespace pixorant {

inline constexpr int kThumbnailSide = 200;

// The size of a w x h picture reduced to fit within `side` x `side`, aspect ratio
// kept, never enlarged, each side at least 1.
cv::Size thumbnail_size(int w, int h, int side = kThumbnailSide);
// The picture reduced to thumbnail_size (the same picture when it fits already).
cv::Mat reduce_to_thumbnail(const cv::Mat& img);
// A new 200 x 200 RGB picture, every pixel (255, 255, 255).
cv::Mat white_placeholder();

// "<md5 of the path's UTF-8 bytes>.jpg".
std::string thumbnail_file_name(std::string_view image_path);

// JPEG bytes of an RGB (or grey) 8-bit picture with `exif_block` ("Exif\0\0" and its
// TIFF structure) as its APP1 segment right after the JFIF header.
PipelineOutcome<std::string> encode_jpeg_with_exif(const cv::Mat& rgb, const std::string& exif_block);

// A file written under a temporary name beside its target, until it is committed
// (renamed over the target) or discarded. Dropping an uncommitted one removes it.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Writes `bytes` to a new temporary file in `target`'s folder (which must exist).
  static PipelineOutcome<PendingFile> write(const std::filesystem::path& target, std::string_view bytes);

  // Renames the temporary file over the target; error text on failure (the
  // temporary file is then removed).
  std::optional<std::string> commit();
  void discard() noexcept;

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temp() const { return temp_; }

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
};

}  // namespace pixorant
