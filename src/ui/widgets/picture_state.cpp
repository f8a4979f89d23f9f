/*
 * Tells how a picture stands against its stored thumbnail and draws previews and tiles.
 * picture_state compares the thumbnail's metadata with the file's current time and names the image
 * to show: the thumbnail, or the picture itself while it has none. Such a source passes through
 * read_preview_picture and resize_images into a transparent square, on which the tile functions
 * paint a label. The QImage functions do the work and suit pool threads; the QPixmap forms convert
 * their results and belong on the GUI thread. The replaceable reader is shared between threads
 * under a mutex.
 */
#include "ui/widgets/picture_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <QFont>
#include <QFontMetrics>
#include <QImageReader>
#include <QPainter>
#include <QString>

#include <opencv2/imgproc.hpp>

#include "core/display.h"
#include "core/file_facts.h"
#include "core/thumbnail.h"

namespace pixorant {

namespace fs = std::filesystem;

namespace {

constexpr int kPreviewBound = 2048;
constexpr int kPreviewSide = 170;
constexpr int kTileSide = 200;

std::mutex g_reader_mutex;
PreviewReader g_reader;

// The decode guard is set once when the library loads: the limit is process-wide, and
// writing it on every read from the grid's pool threads would race with readers.
[[maybe_unused]] const bool g_guard_set = (set_picture_size_guard(), true);

QImage qt_preview_reader(const std::string& path, std::string* error) {
  QImageReader reader(QString::fromStdString(path));
  // Upright, as the program's reader shows every picture.
  reader.setAutoTransform(true);
  // Scaling during the decode avoids holding the full picture: 6000 x 4000 is read as 2048 x 1365.
  // The size is the one before turning, but the bound is square and so holds for a turned picture
  // too.
  const QSize size = reader.size();
  if (size.isValid() && (size.width() > kPreviewBound || size.height() > kPreviewBound))
    reader.setScaledSize(size.scaled(kPreviewBound, kPreviewBound, Qt::KeepAspectRatio));
  QImage img = reader.read();
  if (img.isNull()) {
    if (error) *error = "cannot identify image file '" + path + "': " + reader.errorString().toStdString();
    return {};
  }
  // Catches formats that cannot tell their size before the decode, where no scaled size was set.
  if (img.width() > kPreviewBound || img.height() > kPreviewBound)
    img = img.scaled(kPreviewBound, kPreviewBound, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  // RGB888 drops alpha, so this reader's pictures are opaque; the alpha handling in resize_images
  // matters for images from elsewhere.
  return img.convertToFormat(QImage::Format_RGB888);
}

void print_line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

QImage transparent_square(int side) {
  QImage img(side, side, QImage::Format_RGBA8888);
  img.fill(Qt::transparent);
  return img;
}

// The text form of a stored error value, as the state text shows it.
std::string error_text(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return json_dumps(v);
}

// The picture through the reader, fitted into side x side.
QImage fitted_picture(const std::string& path, int side) {
  std::string error;
  QImage picture = read_preview_picture(path, &error);
  // A null picture is not passed on, because resize_images would replace the reader's error with
  // its own. After any failure the error is printed and the caller still gets a square of the full
  // side.
  QImage fitted = picture.isNull() ? QImage() : resize_images(picture, side, &error);
  if (fitted.isNull()) {
    print_line(error);
    return transparent_square(side);
  }
  return fitted;
}

}  // namespace

// An empty reader brings back the Qt one. A read that has already taken its copy finishes with the
// old reader.
void set_preview_reader(PreviewReader reader) {
  std::lock_guard lk(g_reader_mutex);
  g_reader = std::move(reader);
}

QImage read_preview_picture(const std::string& path, std::string* error) {
  PreviewReader r;
  {
    // Copied under the lock but called outside it, so slow decodes on several threads do not wait
    // for each other. A reader set here must therefore bear concurrent calls.
    std::lock_guard lk(g_reader_mutex);
    r = g_reader;
  }
  std::string why;
  QImage img = r ? r(path, &why) : qt_preview_reader(path, &why);
  if (img.isNull() && error) *error = why.empty() ? "cannot read '" + path + "'" : why;
  return img;
}

// The checks run in order: no thumbnail is Pending, unusable metadata is Failed, and only then
// does the time decide between Stored and Changed. nullopt means no verdict: the thumbnail path
// could not be formed, or the record has no time.
std::optional<PictureState> picture_state(const std::string& imagePath, std::string* error) {
  PictureState st;
  fs::path thumb;
  try {
    thumb = get_thumbnail_path(imagePath);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
  std::error_code ec;
  // With the error_code form, a thumbnail that cannot be checked counts as absent and does not
  // throw.
  if (!fs::exists(thumb, ec)) {
    st.status = PictureStatus::Pending;
    st.info_dict = ordered_json::object();
    st.info_dict["type"] = "待入库";
    st.info_dict["show_image_path"] = imagePath;
    st.info_dict["update_time"] = get_update_time(imagePath);
    st.preview_source = imagePath;
    return st;
  }
  st.preview_source = thumb.string();
  st.info_dict = get_exif_data(thumb);
  auto& info = st.info_dict;
  // Must come before the lookup below: operator[] would insert a missing key as null, and null
  // passes as a record without an error.
  if (!info.contains("image_info")) {
    st.status = PictureStatus::Failed;
    info["type"] = "异常: 无法获取图片元数据";
    info["file_name"] = get_file_name(imagePath);
    return st;
  }
  if (!info["image_info"].is_null()) {
    st.status = PictureStatus::Failed;
    info["type"] = "异常: " + error_text(info["image_info"]);
    return st;
  }
  if (!info.contains("update_time")) {
    if (error) *error = "the thumbnail record of '" + imagePath + "' has no update_time";
    return std::nullopt;
  }
  st.status = PictureStatus::Stored;
  info["type"] = "已入库";
  const std::string now = get_update_time(imagePath);
  const auto& stored = info["update_time"];
  // Any difference counts, not just a later time, so an older file put in the picture's place
  // shows as changed too.
  if (!stored.is_string() || stored.get<std::string>() != now) {
    st.status = PictureStatus::Changed;
    info["type"] = "已更改";
    info["update_time"] = now;
  }
  return st;
}

// The longer side becomes `size`; the other is truncated and centred. For 300 x 200 at 170, nh is
// 113 (from 113.3) and oy is 28 (from 28.5), leaving 28 clear rows above and 29 below.
QImage resize_images(const QImage& image, int size, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return QImage();
  };
  if (image.isNull() || size <= 0) return fail("no picture to fit");
  const long long w = image.width(), h = image.height();
  int nw = 0, nh = 0, ox = 0, oy = 0;
  if (w > h) {
    nw = size;
    nh = static_cast<int>(static_cast<double>(h * size) / static_cast<double>(w));
    oy = static_cast<int>(static_cast<double>(size - nh) / 2.0);
  } else {
    nh = size;
    nw = static_cast<int>(static_cast<double>(w * size) / static_cast<double>(h));
    ox = static_cast<int>(static_cast<double>(size - nw) / 2.0);
  }
  // A very thin picture truncates to nothing: 1000 x 3 at 170 gives a height of 0.51, hence 0,
  // which cv::resize would not accept.
  if (nw <= 0 || nh <= 0) return fail("height and width must be > 0");

  // Resample with premultiplied alpha so transparent pixels lend no colour.
  const bool alpha = image.hasAlphaChannel();
  const QImage src = image.convertToFormat(alpha ? QImage::Format_RGBA8888_Premultiplied : QImage::Format_RGBA8888);
  // The matrix wraps the pixels of `src` without copying, so `src` must stay alive until the
  // resize is done.
  const cv::Mat in(src.height(), src.width(), CV_8UC4, const_cast<uchar*>(src.constBits()),
                   static_cast<size_t>(src.bytesPerLine()));
  QImage scaled(nw, nh, src.format());
  if (scaled.isNull()) return fail("out of memory");
  // Size and type match what cv::resize needs, so it writes straight into `scaled`; otherwise it
  // would allocate a new matrix and leave `scaled` unfilled.
  cv::Mat out(nh, nw, CV_8UC4, scaled.bits(), static_cast<size_t>(scaled.bytesPerLine()));
  const bool shrink = nw < w || nh < h;
  cv::resize(in, out, out.size(), 0, 0, shrink ? cv::INTER_AREA : cv::INTER_LANCZOS4);
  if (alpha && !shrink) {
    // Lanczos rings: a premultiplied channel must not exceed its alpha.
    for (int y = 0; y < nh; ++y) {
      uchar* p = scaled.scanLine(y);
      for (int x = 0; x < nw; ++x, p += 4)
        for (int c = 0; c < 3; ++c) p[c] = std::min(p[c], p[3]);
    }
  }
  const QImage straight = scaled.convertToFormat(QImage::Format_RGBA8888);

  QImage square = transparent_square(size);
  // Copied row by row, since the two images differ in line length. At least one of ox and oy is 0,
  // and pixels outside the picture stay transparent.
  for (int y = 0; y < nh; ++y)
    std::memcpy(square.scanLine(y + oy) + 4 * ox, straight.constScanLine(y), static_cast<size_t>(nw) * 4);
  return square;
}

// An unreadable preview still gives its facts, with a transparent square; only a missing verdict
// gives nullopt.
std::optional<std::pair<QImage, ordered_json>> image_show_info_image(const std::string& imagePath, std::string* error) {
  auto st = picture_state(imagePath, error);
  if (!st) return std::nullopt;
  return std::pair<QImage, ordered_json>(fitted_picture(st->preview_source, kPreviewSide), std::move(st->info_dict));
}

std::optional<std::pair<QPixmap, ordered_json>> image_show_info(const std::string& imagePath, std::string* error) {
  auto r = image_show_info_image(imagePath, error);
  if (!r) return std::nullopt;
  return std::pair<QPixmap, ordered_json>(rgba_pixmap(r->first), std::move(r->second));
}

// A score is cut to four characters, so "0.9731" becomes "0.97" and "-inf" just fits. Without one,
// "a/b.jpeg" gives "JPEG", while ".png" and "name." give no label.
std::string tile_label(const std::string& imagePath, std::optional<double> score) {
  if (score) {
    std::string text;
    if (std::isnan(*score)) text = "nan";
    else if (std::isinf(*score)) text = *score > 0 ? "inf" : "-inf";
    else text = float_repr(*score);
    return text.substr(0, 4);
  }
  const size_t cut = imagePath.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? imagePath : imagePath.substr(cut + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size()) return {};
  return QString::fromStdString(name.substr(dot + 1)).toUpper().toStdString();
}

std::pair<QImage, QImage> resize_image_show_images(const std::string& imagePath, const std::string& show_image_path,
                                                   std::optional<double> score) {
  // Metric-compatible stand-ins serve where Arial itself is not installed.
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(17);

  std::error_code ec;
  // An empty or missing source gives a clear square, and the label is painted on it all the same.
  const QImage picture = !show_image_path.empty() && fs::exists(show_image_path, ec)
                             ? fitted_picture(show_image_path, kTileSide)
                             : transparent_square(kTileSide);

  const QString label = QString::fromStdString(tile_label(imagePath, score));
  QImage tile = picture.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  {
    // The inner block ends the painter before `tile` is converted for the return.
    QPainter painter(&tile);
    painter.setFont(font);
    const QFontMetrics fm(font);
    const int w = fm.horizontalAdvance(label);
    const int h = fm.height();
    // Both corners (5, 5) and (5 + w, 5 + h) belong to the box.
    painter.fillRect(QRect(5, 5, w + 1, h + 1), QColor(170, 0, 255, 255));
    painter.setPen(Qt::white);
    // drawText places the baseline, so the ascent is added to bring the top of the text to 5.
    painter.drawText(QPoint(5, 5 + fm.ascent()), label);
  }
  return {picture, tile.convertToFormat(QImage::Format_RGBA8888)};
}

std::pair<QPixmap, QPixmap> resize_image_show(const std::string& imagePath, const std::string& show_image_path,
                                              std::optional<double> score) {
  auto [plain, labelled] = resize_image_show_images(imagePath, show_image_path, score);
  return {rgba_pixmap(plain), rgba_pixmap(labelled)};
}

QPixmap rgba_pixmap(const QImage& image) {
  return QPixmap::fromImage(image.format() == QImage::Format_RGBA8888 ? image
                                                                       : image.convertToFormat(QImage::Format_RGBA8888));
}

}  // namespace pixorant
