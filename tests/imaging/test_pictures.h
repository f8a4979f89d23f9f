#pragma once
// Fixtures for the picture tests: a temporary folder, pictures written in many
// formats, damaged files and fake converters.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace pixorant::test {

namespace fs = std::filesystem;

// A uniquely named folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// An RGB picture (R, G, B order): left half `left`, right half `right`.
cv::Mat two_colour_rgb(int width, int height, cv::Vec3b left, cv::Vec3b right);
// Writes an RGB (or RGBA) picture with OpenCV in the format the file name's ending says.
void write_picture(const std::string& path, const cv::Mat& rgb);
// A GIF with one frame per entry; each frame one palette colour (R, G, B).
void write_gif(const std::string& path, int width, int height, const std::vector<cv::Vec3b>& frame_colours);
void write_text(const std::string& path, const std::string& text);
std::string read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::string& bytes);
// A JPEG of `rgb` as stored pixels with an EXIF block whose orientation tag is
// `orientation` (6: "turn by 90 degrees clockwise to show").
void write_jpeg_with_orientation(const std::string& path, const cv::Mat& rgb, int orientation = 6,
                                 int quality = 95);

// An RGB picture read with OpenCV (EXIF orientation applied); empty when unreadable.
cv::Mat read_rgb(const std::string& path);
// The mean absolute difference per channel value of two RGB pictures, after `b` is
// brought to `a`'s size by area averaging; 255 when either is empty.
double picture_difference(const cv::Mat& a, const cv::Mat& b);

// The stored pixels (CV_8UC3) of a photograph whose EXIF orientation is `o` (1 to 8)
// and which looks like `up` when shown, written from the tag's meaning.
cv::Mat stored_with_orientation(const cv::Mat& up, int o);

// A shell script standing in for the converter; `body` runs with the converter's
// arguments in "$@".
std::string write_script(const std::string& path, const std::string& body);

// The real converter the build installed (<installation folder>/loadData/load).
std::string installed_converter();

// True when process `pid` has ended (or is only a zombie) within `limit`.
bool process_ends_within(int pid, std::chrono::milliseconds limit);

// Names of files under `dir` that start with `prefix`.
std::vector<std::string> files_with_prefix(const fs::path& dir, const std::string& prefix);

// Restores the converter settings and TMPDIR when a test ends.
class ConverterSettingsGuard {
 public:
  ConverterSettingsGuard();
  ~ConverterSettingsGuard();

 private:
  fs::path program_;
  std::chrono::milliseconds timeout_;
  std::string tmpdir_;
  bool had_tmpdir_;
};

}  // namespace pixorant::test
