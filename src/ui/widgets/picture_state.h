#pragma once
// A gallery picture's state (stored, changed, failed, pending) from its thumbnail,
// with its 170 x 170 preview, and the 200 x 200 tiles of the picture grid.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <QImage>
#include <QPixmap>

#include "core/text_forms.h"

namespace pixorant {

// Opens a picture for a preview: RGB, shrunk so that neither side exceeds 2048. The
// picture-reading layer installs its reader (which also opens the uncommon formats);
// until then Qt's readers serve. A failure gives a null picture and the reason.
using PreviewReader = std::function<QImage(const std::string& path, std::string* error)>;
void set_preview_reader(PreviewReader reader);
QImage read_preview_picture(const std::string& path, std::string* error);

enum class PictureStatus { Stored = 1, Failed = 2, Pending = 3, Changed = 4 };

struct PictureState {
  PictureStatus status = PictureStatus::Pending;
  // The thumbnail's record with "type" added ("已入库", "已更改", "异常: ...") or,
  // pending, {"type": "待入库", "show_image_path": ..., "update_time": ...}.
  ordered_json info_dict;
  // What the preview shows: the thumbnail, or the picture itself while pending.
  std::string preview_source;
};

// The state rules. nullopt (with the reason) only for a record that says "stored"
// but holds no "update_time", which no thumbnail writer of ours produces.
std::optional<PictureState> picture_state(const std::string& imagePath, std::string* error = nullptr);

// `image` fitted, centred and in proportion, into a transparent size x size RGBA8888
// square (pixels pasted, not blended). A null picture, or one that would shrink to
// zero width or height, gives a null picture and the reason.
QImage resize_images(const QImage& image, int size, std::string* error = nullptr);

// The pending, stored, changed or failed state with its preview (the state's preview
// source fitted into 170, or a transparent square after printing why not). Any thread.
std::optional<std::pair<QImage, ordered_json>> image_show_info_image(const std::string& imagePath,
                                                                     std::string* error = nullptr);
// The same with the preview as a pixmap: GUI thread only.
std::optional<std::pair<QPixmap, ordered_json>> image_show_info(const std::string& imagePath,
                                                                std::string* error = nullptr);

// The label of a grid tile: the score's shortest text cut to four characters, or
// without a score the upper-cased file ending of imagePath ("" when it has none).
std::string tile_label(const std::string& imagePath, std::optional<double> score);

// The grid tile of a picture: the picture at show_image_path fitted into 200 (a
// transparent square when it is missing or unreadable), and the same with the label
// box drawn in its top-left corner. Any thread (the grid makes tiles on a pool).
std::pair<QImage, QImage> resize_image_show_images(const std::string& imagePath, const std::string& show_image_path,
                                                   std::optional<double> score = std::nullopt);
// The same as pixmaps: GUI thread only.
std::pair<QPixmap, QPixmap> resize_image_show(const std::string& imagePath, const std::string& show_image_path,
                                              std::optional<double> score = std::nullopt);

// The picture's pixel rows in RGBA order wrapped as Format_RGBA8888, made a pixmap.
QPixmap rgba_pixmap(const QImage& image);

}  // namespace pixorant
