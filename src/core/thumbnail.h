#pragma once
// Thumbnails: the naming rule (MD5 of the picture's path text in the thumbnail
// folder), the metadata record `ThumbnailInfo` in the JPEG's EXIF user comment, and
// writing and reading those files.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QImage>

#include "core/text_forms.h"

namespace cv { class Mat; }

namespace pixorant {

inline constexpr int kThumbnailSide = 200;

// Where get_thumbnail_path looks up the thumbnail folder on every call. The settings
// store installs its cached "thumbnail_folder" lookup; until one is installed the
// built-in default Settings::thumbnail_folder is used. An empty function restores that.
using ThumbnailFolderProvider = std::function<std::string()>;
void set_thumbnail_folder_provider(ThumbnailFolderProvider provider);
std::string thumbnail_folder();

// The thumbnail file name of a picture: MD5 of the UTF-8 bytes of the path text
// exactly as given (not resolved or normalised), then ".jpg".
std::string thumbnail_file_name(std::string_view image_path);
// thumbnail_folder() joined with thumbnail_file_name(). Touches no file.
std::filesystem::path get_thumbnail_path(std::string_view image_path);

// The folder inside a thumbnail folder that holds the files being written into it
// until each is renamed into place: on the same file system, so the rename is whole,
// and apart from the thumbnails, so that what a killed writer left is found without
// listing every thumbnail. No thumbnail is ever named so.
inline constexpr std::string_view kThumbnailTemporaryFolder = "temporaries";
std::filesystem::path thumbnail_temporary_folder(const std::filesystem::path& thumbnail_folder);
// Where the temporaries of `thumbnail_folder` are: its temporary folder, or, while
// that is no folder (a thumbnail folder of an older installation, or one where it
// cannot be made), the thumbnail folder itself, where they were written before.
std::filesystem::path thumbnail_temporaries_location(const std::filesystem::path& thumbnail_folder);

// Writes `bytes` to `path` in the thumbnail folder whole: through the temporary file
// "<name>.tmp-<pid>-<n>" in the folder's temporary folder (made when missing; beside
// `path` when it cannot be), renamed into place, so readers never see half a file.
bool write_thumbnail_folder_file(const std::filesystem::path& path, std::string_view bytes,
                                 std::string* error = nullptr);

// Prints "del_thumbnail_path [..]" and deletes each picture's thumbnail where one
// exists. Stops at the first thumbnail that exists but cannot be deleted and returns
// false with the reason in `error`; those before it stay deleted.
bool del_thumbnail_path(const std::vector<std::string>& image_paths, std::string* error = nullptr);

// The record, members in this order: update_time, image_info, file_size, resolution,
// file_name, coord. `image_path` is read for its time and size and cut for its name.
ordered_json make_thumbnail_info(int width, int height, std::string_view image_path,
                                 const std::optional<std::string>& image_info,
                                 const std::optional<std::string>& coord);

// The EXIF block ("Exif\0\0" + big-endian TIFF) whose Exif directory holds only
// UserComment = the bytes given, without a character-code prefix.
std::string exif_block_for_comment(std::string_view comment);

// exif_block_for_comment(json_dumps(make_thumbnail_info(...))).
std::string make_exif_dict(int width, int height, std::string_view image_path,
                           const std::optional<std::string>& image_info, const std::optional<std::string>& coord);
std::string make_exif_dict(const QImage& img, std::string_view image_path,
                           const std::optional<std::string>& image_info, const std::optional<std::string>& coord);
std::string make_exif_dict(const cv::Mat& img, std::string_view image_path,
                           const std::optional<std::string>& image_info, const std::optional<std::string>& coord);

// The UserComment bytes of an EXIF block in either byte order; nullopt when the block
// is damaged (every offset and count is checked against the block) or has none.
std::optional<std::string> user_comment_from_exif(std::string_view block);
// The payload of the first APP1 "Exif" segment of a JPEG file's bytes; nullopt when
// the bytes are no JPEG or carry none.
std::optional<std::string> exif_block_from_jpeg(std::string_view jpeg);

// The ThumbnailInfo of the thumbnail file, or an empty object when the file is
// missing or unreadable, is no JPEG, has no or a damaged EXIF block, no UserComment,
// bytes that are not UTF-8 or text that is not a JSON object. Never fails.
ordered_json get_exif_data(const std::filesystem::path& thumbnail_path);

// The picture shrunk to fit side x side, aspect kept, never enlarged (Qt's smooth
// resampler); a null picture stays null.
QImage thumbnail_picture(const QImage& picture, int side = kThumbnailSide);
// The size thumbnail_picture gives a picture of `size`.
QSize thumbnail_size(QSize size, int side = kThumbnailSide);
// `picture` scaled to `size` the way thumbnail_picture scales: the thumbnail of a
// picture whose size is known, made from a smaller reading of it.
QImage thumbnail_scaled(const QImage& picture, QSize size);
// The white 200 x 200 stand-in for a picture that could not be read.
QImage thumbnail_placeholder();

// Encodes `picture` as a JPEG with the EXIF block as its APP1 segment and writes it
// to `path` (through write_thumbnail_folder_file). The picture is written as given:
// pass thumbnail_picture() for a thumbnail.
bool write_thumbnail_jpeg(const QImage& picture, const std::string& exif_block, const std::filesystem::path& path,
                          std::string* error = nullptr, int quality = 75);

// The whole step for one picture: reduces `picture` (or uses the placeholder when
// it is null), builds the record from `image_path` and the picture as given, and
// writes get_thumbnail_path(image_path). The folder must exist.
bool save_thumbnail(const QImage& picture, std::string_view image_path, const std::optional<std::string>& image_info,
                    const std::optional<std::string>& coord, std::string* error = nullptr);

}  // namespace pixorant
