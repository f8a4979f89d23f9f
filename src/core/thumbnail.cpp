/*
 * Turns a picture into a small JPEG whose EXIF user comment carries a JSON record about the
 * source, and reads that record back. On the way out, save_thumbnail builds the record, wraps it
 * in a hand-built TIFF block, scales and encodes the picture, splices the block into the encoded
 * bytes and hands them to a write-then-rename step. On the way in, get_exif_data undoes the same
 * layers in reverse, and a layer that fails gives an empty object. Writing and deleting find the
 * same file by hashing the path text, so no index is kept.
 */
#include "core/thumbnail.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>

#include <opencv2/core.hpp>

#include "core/file_facts.h"
#include "core/settings.h"
#include "core/utils.h"

namespace pixorant {

namespace fs = std::filesystem;

namespace {

// Guards g_provider, which one thread may replace while another asks for the folder.
std::mutex g_provider_mutex;
ThumbnailFolderProvider g_provider;

// A thumbnail is at most 200 x 200; anything far larger in the folder is not ours.
constexpr std::uintmax_t kMaxThumbnailFileBytes = 16u << 20;

constexpr std::uint16_t kTagExifPointer = 34665;  // 0x8769
constexpr std::uint16_t kTagUserComment = 37510;  // 0x9286
// TIFF field types. UNDEFINED items are one byte long, so the count in such an entry is a length
// in bytes.
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeUndefined = 7;

// High byte first, to match the "MM" mark that exif_block_for_comment writes: 42 becomes 00 2a.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
}

// Reads the TIFF structure of an EXIF block in its own byte order; every read is
// bounds-checked.
class TiffView {
 public:
  // Keeps a view only: the block must outlive this object and the views bytes() returns.
  explicit TiffView(std::string_view tiff) : d_(tiff) {}
  // Must succeed before the other reads, as it sets the byte order they use. The magic number is
  // read in that order, so a wrong mark is caught here: 42 read the other way round is 10752.
  bool init() {
    if (d_.size() < 8) return false;
    if (d_[0] == 'M' && d_[1] == 'M') big_ = true;
    else if (d_[0] == 'I' && d_[1] == 'I') big_ = false;
    else return false;
    std::uint16_t magic = 0;
    return u16(2, magic) && magic == 42;
  }
  // `at` is 64 bits wide so that a 32-bit offset taken from the block cannot wrap round and pass
  // the size test.
  bool u16(std::uint64_t at, std::uint16_t& v) const {
    if (at + 2 > d_.size()) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(d_.data() + at);
    v = big_ ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
    return true;
  }
  // Joins two 16-bit reads, swapping the halves for little-endian: bytes 1a 00 00 00 give a =
  // 0x001a and b = 0, hence 26.
  bool u32(std::uint64_t at, std::uint32_t& v) const {
    std::uint16_t a = 0, b = 0;
    if (!u16(at, a) || !u16(at + 2, b)) return false;
    v = big_ ? (std::uint32_t(a) << 16 | b) : (std::uint32_t(b) << 16 | a);
    return true;
  }
  struct Entry {
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::uint64_t value_at = 0;  // where the 4-byte value field lies
  };
  // Finds `tag` in the directory at `ifd`; false when the directory does not fit.
  bool find(std::uint32_t ifd, std::uint16_t tag, std::optional<Entry>& out) const {
    // There are three outcomes: false for a directory that does not fit, true with `out` empty
    // when the tag is absent, and true with `out` set when it is found. Callers have to test both.
    out.reset();
    std::uint16_t n = 0;
    if (!u16(ifd, n)) return false;
    // Two bytes of count, then 12 per entry: tag 2, type 2, item count 4, value 4. One entry at
    // offset 8 must fit up to 8 + 2 + 12 = 22.
    if (std::uint64_t(ifd) + 2 + std::uint64_t(n) * 12 > d_.size()) return false;
    for (std::uint16_t i = 0; i < n; ++i) {
      const std::uint64_t at = std::uint64_t(ifd) + 2 + std::uint64_t(i) * 12;
      std::uint16_t t = 0;
      Entry e;
      if (!u16(at, t) || !u16(at + 2, e.type) || !u32(at + 4, e.count)) return false;
      e.value_at = at + 8;
      // With a duplicated tag the first entry wins.
      if (t == tag) {
        out = e;
        return true;
      }
    }
    return true;
  }
  // The bytes of an entry of one-byte items (inline when they fit in 4 bytes).
  std::optional<std::string_view> bytes(const Entry& e) const {
    std::uint64_t at = e.value_at;
    // Beyond four bytes the value field holds an offset from the TIFF header instead of the data,
    // so a count of 4 is read in place and a count of 5 through the offset.
    if (e.count > 4) {
      std::uint32_t off = 0;
      if (!u32(e.value_at, off)) return std::nullopt;
      at = off;
    }
    if (at + e.count > d_.size()) return std::nullopt;
    return d_.substr(static_cast<size_t>(at), e.count);
  }

 private:
  std::string_view d_;
  bool big_ = true;
};

// Accepts empty text and well-formed sequences of one to four bytes. get_exif_data asks this
// before it parses, so a comment in another encoding ends as an empty record.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const unsigned c = p[i];
    size_t n = 0;
    char32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xe0) == 0xc0) { n = 1; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { n = 2; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { n = 3; cp = c & 0x07; }
    else return false;
    // The last continuation byte lies at i + n, so a three-byte sequence starting at index 5 needs
    // a size of at least 8.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3f);
    }
    // The smallest code point allowed for n continuation bytes; anything lower is an overlong
    // form. C0 80 decodes to 0, below 0x80, and is refused, as are surrogates.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// Either kind of slash separates, so "a/b\c.png" gives "c.png"; a path that ends in a slash gives
// an empty name.
std::string last_path_component(std::string_view p) {
  const size_t cut = p.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

// The result is always false, so a caller can store the reason and return in one statement. With a
// null `error` the message is dropped.
bool fail(std::string* error, std::string msg) {
  if (error) *error = std::move(msg);
  return false;
}

}  // namespace

void set_thumbnail_folder_provider(ThumbnailFolderProvider provider) {
  std::lock_guard lk(g_provider_mutex);
  g_provider = std::move(provider);
}

std::string thumbnail_folder() {
  // The provider is copied under the lock and called after its release. A slow provider then
  // blocks nobody, and one that itself calls into these functions does not deadlock on the mutex.
  ThumbnailFolderProvider p;
  {
    std::lock_guard lk(g_provider_mutex);
    p = g_provider;
  }
  return p ? p() : Settings::thumbnail_folder;
}

std::string thumbnail_file_name(std::string_view image_path) { return generate_md5(image_path) + ".jpg"; }

fs::path get_thumbnail_path(std::string_view image_path) {
  return fs::path(thumbnail_folder()) / thumbnail_file_name(image_path);
}

fs::path thumbnail_temporary_folder(const fs::path& thumbnail_folder) {
  return thumbnail_folder / kThumbnailTemporaryFolder;
}

fs::path thumbnail_temporaries_location(const fs::path& thumbnail_folder) {
  std::error_code ec;
  fs::path folder = thumbnail_temporary_folder(thumbnail_folder);
  // An error while looking counts as "no directory" and leads to the thumbnail folder.
  return fs::is_directory(folder, ec) ? folder : thumbnail_folder;
}

bool write_thumbnail_folder_file(const fs::path& path, std::string_view bytes, std::string* error) {
  // Keeps apart the temporaries of threads writing at the same time; the process id in the name
  // does so between processes.
  static std::atomic<unsigned> counter{0};
  fs::path folder = path.parent_path();
  if (!folder.empty()) {
    // Despite its name this holds an error: it is clear when the directory was made or already
    // existed. Only one level is created, so a missing thumbnail folder fails here and again when
    // the file is opened.
    std::error_code made;
    fs::create_directory(thumbnail_temporary_folder(folder), made);  // no error when it is there
    if (!made) folder = thumbnail_temporary_folder(folder);
  }
  const fs::path tmp =
      folder / (path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(error, "cannot write " + tmp.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk shows in the stream state tested next, before the
    // rename could replace a good file.
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return fail(error, "cannot write " + tmp.string());
    }
  }
  std::error_code ec;
  // On POSIX the rename replaces an existing target in one step, so with two writers for one
  // picture the later one wins and the file is never a mixture.
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail(error, "cannot write " + path.string() + ": " + ec.message());
  }
  return true;
}

bool del_thumbnail_path(const std::vector<std::string>& image_paths, std::string* error) {
  ordered_json list = ordered_json::array();
  for (const auto& p : image_paths) list.push_back(p);
  std::printf("del_thumbnail_path %s\n", json_dumps(list).c_str());
  std::fflush(stdout);
  for (const auto& p : image_paths) {
    const fs::path thumb = get_thumbnail_path(p);
    std::error_code ec;
    // Looks at the name itself without following links, so a link whose target is gone still
    // counts as present, and the link is removed, not its target.
    const auto st = fs::symlink_status(thumb, ec);
    if (ec || !fs::exists(st)) continue;
    // fs::remove would delete an empty directory, so directories are turned away first.
    if (fs::is_directory(st)) return fail(error, "[Errno 21] Is a directory: '" + thumb.string() + "'");
    if (!fs::remove(thumb, ec) || ec) {
      // Gone between the test and the deletion counts as a failed deletion, as any other.
      const std::string why = ec ? ec.message() : "No such file or directory";
      return fail(error, why + ": '" + thumb.string() + "'");
    }
  }
  return true;
}

ordered_json make_thumbnail_info(int width, int height, std::string_view image_path,
                                 const std::optional<std::string>& image_info,
                                 const std::optional<std::string>& coord) {
  ordered_json info = ordered_json::object();
  info["update_time"] = get_update_time(image_path);
  // An absent value becomes JSON null while an empty string stays "", so a reader can tell them
  // apart and the member is there in both cases.
  info["image_info"] = image_info ? ordered_json(*image_info) : ordered_json(nullptr);
  info["file_size"] = get_file_size(image_path);
  info["resolution"] = std::to_string(width) + "x" + std::to_string(height);
  info["file_name"] = last_path_component(image_path);
  info["coord"] = coord ? ordered_json(*coord) : ordered_json(nullptr);
  return info;
}

std::string exif_block_for_comment(std::string_view comment) {
  // Offsets count from the TIFF header: IFD0 at 8 (18 bytes), the Exif IFD at 26
  // (18 bytes), the comment's bytes at 44 when they do not fit in the entry.
  constexpr std::uint32_t kIfd0 = 8, kExifIfd = 26, kData = 44;
  // The length is passed because the literal contains NUL bytes, at which the plain constructor
  // would stop.
  std::string out("Exif\0\0", 6);
  out += "MM";
  put16(out, 42);
  put32(out, kIfd0);
  put16(out, 1);
  put16(out, kTagExifPointer);
  put16(out, kTypeLong);
  put32(out, 1);
  put32(out, kExifIfd);
  // A zero link ends the chain of directories.
  put32(out, 0);
  put16(out, 1);
  put16(out, kTagUserComment);
  put16(out, kTypeUndefined);
  put32(out, static_cast<std::uint32_t>(comment.size()));
  // The count written above is the true length and the padding only fills the field: "{}" is
  // stored as 7b 7d 00 00 with count 2.
  if (comment.size() <= 4) {
    std::string inline_value(comment);
    inline_value.resize(4, '\0');
    out += inline_value;
    put32(out, 0);
  } else {
    // Holds only while both directories have one entry (26 + 2 + 12 + 4 = 44). Another entry in
    // the first would move kExifIfd and kData by 12, one in the second kData alone.
    put32(out, kData);
    put32(out, 0);
    out += comment;
  }
  return out;
}

std::string make_exif_dict(int width, int height, std::string_view image_path,
                           const std::optional<std::string>& image_info, const std::optional<std::string>& coord) {
  return exif_block_for_comment(json_dumps(make_thumbnail_info(width, height, image_path, image_info, coord)));
}

std::string make_exif_dict(const QImage& img, std::string_view image_path,
                           const std::optional<std::string>& image_info, const std::optional<std::string>& coord) {
  return make_exif_dict(img.width(), img.height(), image_path, image_info, coord);
}

std::string make_exif_dict(const cv::Mat& img, std::string_view image_path,
                           const std::optional<std::string>& image_info, const std::optional<std::string>& coord) {
  // Columns are the width and rows the height, the order the "WxH" resolution text needs.
  return make_exif_dict(img.cols, img.rows, image_path, image_info, coord);
}

std::optional<std::string> user_comment_from_exif(std::string_view block) {
  if (block.size() < 6 || block.substr(0, 6) != std::string_view("Exif\0\0", 6)) return std::nullopt;
  // Offsets in the block count from the TIFF header, so the six-byte mark is cut off and they can
  // be used unchanged.
  TiffView tiff(block.substr(6));
  if (!tiff.init()) return std::nullopt;
  std::uint32_t ifd0 = 0;
  if (!tiff.u32(4, ifd0)) return std::nullopt;
  std::optional<TiffView::Entry> ptr;
  // The count has to be 1 for the value field to be the directory offset itself.
  if (!tiff.find(ifd0, kTagExifPointer, ptr) || !ptr || ptr->count != 1) return std::nullopt;
  if (ptr->type != kTypeLong && ptr->type != 13 /* IFD */) return std::nullopt;
  std::uint32_t exif_ifd = 0;
  if (!tiff.u32(ptr->value_at, exif_ifd)) return std::nullopt;
  std::optional<TiffView::Entry> uc;
  if (!tiff.find(exif_ifd, kTagUserComment, uc) || !uc) return std::nullopt;
  // One-byte item types only: UNDEFINED, BYTE or ASCII.
  if (uc->type != kTypeUndefined && uc->type != 1 && uc->type != 2) return std::nullopt;
  // The bytes come back as stored: where another program put the EXIF standard's eight-byte
  // character code in front, it is still there.
  const auto bytes = tiff.bytes(*uc);
  if (!bytes) return std::nullopt;
  return std::string(*bytes);
}

std::optional<std::string> exif_block_from_jpeg(std::string_view jpeg) {
  const auto* p = reinterpret_cast<const unsigned char*>(jpeg.data());
  const size_t n = jpeg.size();
  if (n < 4 || p[0] != 0xff || p[1] != 0xd8) return std::nullopt;
  size_t i = 2;
  std::optional<std::string> exif;
  bool frame = false;
  while (i < n) {
    // Each turn must begin on a marker; any other byte means the segment lengths do not add up.
    if (p[i] != 0xff) return std::nullopt;
    while (i < n && p[i] == 0xff) ++i;  // fill bytes
    if (i >= n) return std::nullopt;
    const unsigned marker = p[i++];
    if (marker == 0xd9) break;                                  // EOI
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length
    if (i + 2 > n) return std::nullopt;
    // The length is big-endian and counts its own two bytes, so the payload starts at i + 2, and a
    // length of 8 carries six bytes.
    const size_t len = size_t(p[i]) << 8 | p[i + 1];
    if (len < 2 || i + len > n) return std::nullopt;
    const std::string_view payload = jpeg.substr(i + 2, len - 2);
    if (marker == 0xe1 && !exif && payload.size() >= 6 && payload.substr(0, 6) == std::string_view("Exif\0\0", 6))
      exif = std::string(payload);
    // These are the start-of-frame markers; C4, C8 and CC share their range but start no frame.
    // Without a frame the result is nullopt even when an EXIF segment was seen.
    if ((marker >= 0xc0 && marker <= 0xcf) && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) frame = true;
    if (marker == 0xda) break;  // the entropy-coded data follows; no more headers
    i += len;
  }
  if (!frame) return std::nullopt;
  return exif;
}

ordered_json get_exif_data(const fs::path& thumbnail_path) {
  const ordered_json empty = ordered_json::object();
  std::error_code ec;
  const auto size = fs::file_size(thumbnail_path, ec);
  // Tested before the buffer is allocated, so a huge stray file costs no memory.
  if (ec || size > kMaxThumbnailFileBytes) return empty;
  std::ifstream in(thumbnail_path, std::ios::binary);
  if (!in) return empty;
  std::string bytes(static_cast<size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The file may have become shorter since its size was taken; only the bytes really read are
  // kept.
  bytes.resize(static_cast<size_t>(in.gcount()));
  const auto block = exif_block_from_jpeg(bytes);
  if (!block) return empty;
  const auto comment = user_comment_from_exif(*block);
  if (!comment || !valid_utf8(*comment)) return empty;
  auto parsed = json_loads(*comment);
  if (!parsed || !parsed->is_object()) return empty;
  return std::move(*parsed);
}

QSize thumbnail_size(QSize size, int side) {
  if (size.width() <= side && size.height() <= side) return size;
  // With side 200, 1000 x 333 becomes 200 x 67 (66.6 rounded). 3000 x 4 becomes 200 x 1, where
  // rounding alone would give a height of 0. Doubles also keep the products from overflowing int.
  const double w = size.width(), h = size.height();
  // The long side becomes `side`, the short one follows, rounded to the nearest pixel.
  const int nw = w >= h ? side : std::max(1, static_cast<int>(std::lround(w * side / h)));
  const int nh = w >= h ? std::max(1, static_cast<int>(std::lround(h * side / w))) : side;
  return {nw, nh};
}

QImage thumbnail_scaled(const QImage& picture, QSize size) {
  if (picture.isNull() || picture.size() == size) return picture;
  // `size` already carries the aspect ratio; letting Qt fit it again could round the short side
  // differently from thumbnail_size.
  return picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QImage thumbnail_picture(const QImage& picture, int side) {
  if (picture.isNull()) return picture;
  return thumbnail_scaled(picture, thumbnail_size(picture.size(), side));
}

QImage thumbnail_placeholder() {
  QImage img(kThumbnailSide, kThumbnailSide, QImage::Format_RGB888);
  img.fill(Qt::white);
  return img;
}

bool write_thumbnail_jpeg(const QImage& picture, const std::string& exif_block, const fs::path& path,
                          std::string* error, int quality) {
  if (picture.isNull()) return fail(error, "no picture to write");
  // An APP1 segment holds at most 65533 payload bytes.
  if (exif_block.size() > 65533) return fail(error, "EXIF block too large: " + std::to_string(exif_block.size()));
  // Encoded into memory first, because the EXIF segment has to be inserted before the bytes go to
  // disk.
  QByteArray encoded;
  {
    QBuffer buf(&encoded);
    buf.open(QIODevice::WriteOnly);
    QImageWriter w(&buf, "jpeg");
    w.setQuality(quality);
    // JPEG has no alpha: flatten onto white like the thumbnails of failed pictures.
    QImage rgb = picture;
    if (picture.hasAlphaChannel()) {
      rgb = QImage(picture.size(), QImage::Format_RGB888);
      rgb.fill(Qt::white);
      QPainter painter(&rgb);
      painter.drawImage(0, 0, picture);
    }
    // 8-bit grey pictures keep their single channel; other formats become 24-bit RGB.
    if (!w.write(rgb.format() == QImage::Format_Grayscale8 ? rgb : rgb.convertToFormat(QImage::Format_RGB888)))
      return fail(error, "JPEG encoding failed: " + w.errorString().toStdString());
  }
  std::string jpeg(encoded.constData(), static_cast<size_t>(encoded.size()));
  if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xff || static_cast<unsigned char>(jpeg[1]) != 0xd8)
    return fail(error, "JPEG encoder gave no JPEG");
  // The segment goes after SOI and any JFIF APP0 segment.
  size_t at = 2;
  // The length at offset 4 counts itself, so APP0 ends at 4 + len: the usual JFIF length of 16
  // puts the insertion point at 20. A length running past the end leaves it at 2.
  if (jpeg.size() > 6 && static_cast<unsigned char>(jpeg[2]) == 0xff && static_cast<unsigned char>(jpeg[3]) == 0xe0) {
    const size_t len = size_t(static_cast<unsigned char>(jpeg[4])) << 8 | static_cast<unsigned char>(jpeg[5]);
    if (4 + len <= jpeg.size()) at = 4 + len;
  }
  std::string segment("\xff\xe1", 2);
  // Includes the length field's own two bytes, so the largest block let through, 65533, gives
  // 65535, the most that two bytes can hold.
  const size_t seg_len = exif_block.size() + 2;
  segment += static_cast<char>(seg_len >> 8);
  segment += static_cast<char>(seg_len & 0xff);
  segment += exif_block;
  jpeg.insert(at, segment);

  return write_thumbnail_folder_file(path, jpeg, error);
}

bool save_thumbnail(const QImage& picture, std::string_view image_path, const std::optional<std::string>& image_info,
                    const std::optional<std::string>& coord, std::string* error) {
  const QImage source = picture.isNull() ? thumbnail_placeholder() : picture;
  // Built before scaling, so a 4000 x 3000 picture is recorded as "4000x3000"; a null picture gets
  // the placeholder's "200x200".
  const std::string block = make_exif_dict(source, image_path, image_info, coord);
  return write_thumbnail_jpeg(thumbnail_picture(source), block, get_thumbnail_path(image_path), error);
}

}  // namespace pixorant
