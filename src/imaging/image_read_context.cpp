#include "imaging/image_read_context.h"
#include "imaging/decode_budget.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>
#include <QPixelFormat>
#include <QProcess>
#include <QStringList>
#include <QTemporaryFile>

#include <opencv2/imgproc.hpp>

#ifdef Q_OS_UNIX
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/decode_limit.h"
#include "core/utils.h"
#include "imaging/jpeg_check.h"
#include "imaging/model_inputs.h"
#include "imaging/truncation_check.h"
#include "imaging/webp_decode.h"

namespace pixorant {

const std::array<std::string_view, 16> ImageReadContext::convert_suffix = {
    "blp", "bufr", "grib", "hdf", "tif", "tiff", "xcf", "cdr", "ps", "exr", "mng", "rgb", "rgba", "sgi", "tga", "xpm"};
const std::array<std::string_view, 20> ImageReadContext::magick_suffix = {
    "jng", "jxl", "pbm", "dcm",    "dicom", "im1", "im8", "im24", "im32", "rs",
    "sun", "pcc", "pfm", "bitmap", "xbm",   "ras", "bw",  "dds",  "pcx",  "ai"};
const std::array<std::string_view, 23> ImageReadContext::pillow_suffix = {
    "emf", "ppm", "jpg", "png", "jpeg", "jpe", "ico", "jp2", "j2k", "jpc", "jpf", "jpx",
    "j2c", "gbr", "pnm", "fit", "fits", "fli", "pbm", "pgm", "pat", "webp", "bmp"};

namespace {

// Qt's own guard stays on, raised to our limit; set once before any reader exists.
void init_decoding() {
  static std::once_flag once;
  std::call_once(once, [] { set_picture_size_guard(); });
}
[[maybe_unused]] const bool g_decoding_ready = (init_decoding(), true);

struct ConverterConfig {
  std::mutex m;
  std::filesystem::path program = "loadData/load";
  std::chrono::milliseconds timeout{120000};
};
ConverterConfig& converter_config() {
  static ConverterConfig c;
  return c;
}

// One whole line on standard output (several reading threads print at once).
void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

QString qpath(const std::string& p) { return QFile::decodeName(QByteArray::fromStdString(p)); }
std::string spath(const QString& p) { return QFile::encodeName(p).toStdString(); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with_any(std::string_view s, const auto& endings) {
  return std::any_of(std::begin(endings), std::end(endings), [&](std::string_view e) { return s.ends_with(e); });
}

std::string absolute_text(const std::string& p) {
  std::error_code ec;
  const auto a = std::filesystem::absolute(std::filesystem::path(p), ec);
  return ec ? p : a.string();
}

std::string int_text(long long v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Drops alpha without blending: the colour values stay as stored.
cv::Mat to_rgb(const QImage& image) {
  if (image.hasAlphaChannel()) {
    const QImage c = image.convertToFormat(QImage::Format_RGBA8888);
    if (c.isNull()) throw std::bad_alloc();
    const cv::Mat view(c.height(), c.width(), CV_8UC4, const_cast<uchar*>(c.constBits()),
                       static_cast<size_t>(c.bytesPerLine()));
    cv::Mat out;
    cv::cvtColor(view, out, cv::COLOR_RGBA2RGB);
    return out;
  }
  const QImage c = image.convertToFormat(QImage::Format_RGB888);
  if (c.isNull()) throw std::bad_alloc();
  const cv::Mat view(c.height(), c.width(), CV_8UC3, const_cast<uchar*>(c.constBits()),
                     static_cast<size_t>(c.bytesPerLine()));
  return view.clone();
}

enum class DecodeFailure { None, Unidentified, InputOutput, Other };

struct Decoded {
  // The picture: JPEG files come as RGB (`rgb`, perhaps at a reduced scale), the
  // others as Qt's picture (`image`).
  QImage image;
  cv::Mat rgb;
  cv::Size full;  // the picture's size in the file, as stored
  // How the stored pixels are turned to show the picture upright (its EXIF
  // orientation, as Qt's readers tell it).
  QImageIOHandler::Transformations transform = QImageIOHandler::TransformationNone;
  DecodeFailure failure = DecodeFailure::None;
  std::string error;
  // The part of the process's decode budget the picture holds while it is in memory.
  DecodeBudget::Reservation held;
  // A JPEG that a read for the feature input decodes at another scale than one at the cap.
  bool feature_read_differs = false;
};

// What a picture of `size` takes while it is decoded straight into RGB (a JPEG or a
// WebP file, by this program's own decoders), beyond the decoder's own buffers.
std::int64_t rgb_bytes(const QSize& size) {
  if (!size.isValid()) return 0;
  return static_cast<std::int64_t>(size.width()) * size.height() * 3;
}
std::int64_t rgb_bytes(cv::Size size) { return rgb_bytes(QSize(size.width, size.height)); }

// What a picture of `size` takes while one of Qt's readers decodes it and it is turned
// into RGB: Qt's decoded picture in the format the reader decodes into (four bytes a
// pixel when it does not tell: a PNG's 16-bit colours take eight), then with alpha a
// four-byte copy without it and the RGB picture made from that, else the RGB copy
// (made in place where Qt can, the picture then copied once more within the cap, or
// shrunk). A reader that takes its whole file into memory first (WebP's) holds that too.
std::int64_t qt_decode_bytes(const QSize& size, QImage::Format format, std::int64_t file_bytes) {
  if (!size.isValid()) return 0;
  const QPixelFormat pixels = QImage::toPixelFormat(format);
  const bool known = format != QImage::Format_Invalid;
  const std::int64_t stored = known ? std::max<std::int64_t>(1, (pixels.bitsPerPixel() + 7) / 8) : 4;
  const bool alpha = !known || pixels.alphaUsage() == QPixelFormat::UsesAlpha;
  const std::int64_t per_pixel = stored + (alpha ? 4 + 3 : 3);
  return static_cast<std::int64_t>(size.width()) * size.height() * per_pixel + file_bytes;
}

cv::Mat shrink_antialiased(const cv::Mat& src, cv::Size target);

// The decoded picture as RGB, consumed.
cv::Mat take_rgb(Decoded& d) {
  if (!d.rgb.empty()) return std::move(d.rgb);
  cv::Mat out = to_rgb(d.image);
  d.image = QImage();
  return out;
}

bool within_cap(cv::Size size, int cap) { return size.width <= cap && size.height <= cap; }

// The picture as an RGB matrix at most `cap` wide and high, with no full-size copy
// beyond the RGB conversion when it is reduced. A JPEG decoded at a reduced scale
// that lands within the cap (just under it, or as small as the feature input
// allows) is kept as decoded; a larger one is shrunk to what its full size gives.
// The picture is consumed.
cv::Mat rgb_within_cap(Decoded& d, int cap) {
  if (!d.rgb.empty() || d.image.hasAlphaChannel()) {
    const bool scaled = !d.rgb.empty() && !d.full.empty();
    cv::Mat rgb = take_rgb(d);
    if (within_cap(rgb.size(), cap)) return rgb;
    return shrink_antialiased(rgb, fit_within_cap(scaled ? d.full : rgb.size(), cap));
  }
  QImage& image = d.image;
  image.convertTo(QImage::Format_RGB888);
  if (image.isNull()) throw std::bad_alloc();
  const cv::Mat view(image.height(), image.width(), CV_8UC3, const_cast<uchar*>(image.constBits()),
                     static_cast<size_t>(image.bytesPerLine()));
  const cv::Size target = fit_within_cap(view.size(), cap);
  cv::Mat out = target == view.size() ? view.clone() : shrink_antialiased(view, target);
  image = QImage();
  return out;
}

// `rgb` turned the way `t` says (mirrored and flipped first, then turned a quarter
// clockwise: the order Qt's readers apply an orientation in).
cv::Mat turned_upright(cv::Mat rgb, QImageIOHandler::Transformations t) {
  if (rgb.empty() || t == QImageIOHandler::TransformationNone) return rgb;
  const bool mirror = t.testFlag(QImageIOHandler::TransformationMirror);
  const bool flip = t.testFlag(QImageIOHandler::TransformationFlip);
  if (mirror || flip) {
    cv::Mat out;
    cv::flip(rgb, out, mirror && flip ? -1 : (mirror ? 1 : 0));
    rgb = std::move(out);
  }
  if (t.testFlag(QImageIOHandler::TransformationRotate90)) {
    cv::Mat out;
    cv::rotate(rgb, out, cv::ROTATE_90_CLOCKWISE);
    rgb = std::move(out);
  }
  return rgb;
}

cv::Size upright_size(cv::Size stored, QImageIOHandler::Transformations t) {
  return t.testFlag(QImageIOHandler::TransformationRotate90) ? cv::Size(stored.height, stored.width) : stored;
}

// What a JPEG is decoded for, in the picture's upright pixels: at least `least` on
// each side and, with `fit` > 0, at least the size the picture has at `fit` on its
// longer side; naming neither, the size the cap gives.
struct DecodeNeed {
  cv::Size least;
  int fit = 0;

  // The same in the stored pixels of a picture of `full` (as stored) that `t` turns.
  cv::Size stored(cv::Size full, QImageIOHandler::Transformations t, int cap) const {
    if (least.empty() && fit <= 0) return fit_within_cap(full, cap);
    cv::Size want = upright_size(least, t);
    if (fit > 0 && !full.empty()) {
      const cv::Size at_fit = fit_within_cap(full, fit);
      want = cv::Size(std::max(want.width, at_fit.width), std::max(want.height, at_fit.height));
    }
    return want;
  }
};

bool over_decode_limit(cv::Size size) {
  return static_cast<long long>(size.width) * size.height * 4 > kDecodeLimitBytes;
}

std::string too_large_text(cv::Size size) {
  return "picture too large to decode: " + int_text(size.width) + "x" + int_text(size.height) + " pixels";
}

// Reads the first picture of a file, pixels as stored (Decoded::transform tells how
// to show them upright): JPEG files with libjpeg, the others with Qt's readers. With
// `cap` > 0 a JPEG is decoded at the largest reduction that lands at or just under
// what the picture is needed for (`need`; the size the cap gives when it names none).
Decoded decode_file(const std::string& path, int cap = 0, const DecodeNeed& need_for = {}) {
  init_decoding();
  Decoded d;
  const QString qp = qpath(path);
  QImageReader reader(qp);
  reader.setAutoTransform(false);
  if (!QFileInfo::exists(qp)) {
    d.failure = DecodeFailure::InputOutput;
    d.error = "No such file or directory: '" + path + "'";
    return d;
  }
  const QByteArray format = reader.format();
  // Vector drawings are no pictures here, whatever their file is named.
  if (!reader.canRead() || format == "svg" || format == "svgz") {
    const bool unknown = reader.error() == QImageReader::UnsupportedFormatError || format.startsWith("svg");
    d.failure = unknown ? DecodeFailure::Unidentified : DecodeFailure::InputOutput;
    d.error = unknown ? "cannot identify image file '" + path + "'" : reader.errorString().toStdString();
    return d;
  }
  const QSize size = reader.size();
  if (size.isValid() && over_decode_limit(cv::Size(size.width(), size.height()))) {
    d.failure = DecodeFailure::Other;
    d.error = too_large_text(cv::Size(size.width(), size.height()));
    return d;
  }
  if (size.isValid()) d.full = cv::Size(size.width(), size.height());
  d.transform = reader.transformation();
  const bool jpeg = format == "jpeg";
  const bool webp = format == "webp";
  // JPEG and WebP files are decoded by decoders that reduce while they decode.
  const bool reducible = (jpeg || webp) && cap > 0 && size.isValid();
  const cv::Size need = need_for.stored(d.full, d.transform, cap);
  const int denom = reducible ? jpeg_scale_denominator(d.full, need) : 1;
  // A read for another need than the feature input's says when the feature input's
  // read would decode the file at another reduction, so other pixels.
  if (reducible)
    d.feature_read_differs = jpeg_scale_denominator(d.full, cv::Size(kFeatureInputSize, kFeatureInputSize)) != denom;
  const QSize decoded = size.isValid() ? QSize((size.width() + denom - 1) / denom, (size.height() + denom - 1) / denom)
                                       : size;
  const auto damaged = [&d](const std::string& why) {
    d.failure = DecodeFailure::InputOutput;
    d.error = "image file is damaged or truncated (" + why + ")";
    return std::move(d);
  };
  const auto refusal = [&d](const std::string& why) {
    d.failure = DecodeFailure::Other;
    d.error = why;
    return std::move(d);
  };
  // The decoders open the file again: the header they decode is checked against the
  // limit and decides what the picture holds of the budget, their own buffers
  // included. `kind` names what makes a picture need more than its pixels.
  bool refused = false;
  const auto admit_bytes = [&](cv::Size header_full, std::int64_t bytes, const char* kind, std::string* why) {
    refused = true;
    if (over_decode_limit(header_full)) {
      *why = too_large_text(header_full);
      return false;
    }
    // Its size and orientation were taken from the file as it was a moment ago.
    if (!d.full.empty() && header_full != d.full) {
      *why = kFileChangedText;
      return false;
    }
    if (bytes > kDecodeLimitBytes) {
      *why = "the picture needs more memory than the decode limit allows: " + int_text(header_full.width) + "x" +
             int_text(header_full.height) + " pixels in " + kind;
      return false;
    }
    refused = false;
    // Several reading threads must not decode more at once than the process allows.
    d.held = DecodeBudget::Reservation();  // given back first: a second one could wait for it
    d.held = DecodeBudget::process().reserve(bytes);
    return true;
  };
  if (jpeg) {
    // libjpeg's own buffers count too (a progressive file keeps all its
    // coefficients, at any scale).
    const auto admit = [&](std::int64_t rows_bytes) {
      return [&, rows_bytes](const JpegHeader& h, std::string* why) {
        return admit_bytes(h.full, rows_bytes + h.library_bytes, "a progressive or multi-scan file", why);
      };
    };
    // One pass gives the pixels and finds lost data.
    JpegDecode j = decode_jpeg_rgb(path, denom, admit(rgb_bytes(decoded)));
    if (j.ok()) {
      d.rgb = std::move(j.rgb);
      return d;
    }
    if (j.refused) return refusal(j.error);
    if (!j.other_colours) return damaged(j.error);
    // CMYK pictures: Qt's reader turns them into RGB at full size, after a check of
    // the data. The reservation covers Qt's decode, which keeps the same libjpeg
    // buffers.
    if (std::string why; !jpeg_data_complete(path, &why, admit(qt_decode_bytes(size, reader.imageFormat(), 0))))
      return refused ? refusal(why) : damaged(why);
  } else {
    if (webp) {
      // libwebp's own buffers count too (a lossless picture is decoded whole at any
      // scale).
      WebpDecode w = decode_webp_rgb(path, denom, [&](const WebpHeader& h, std::string* why) {
        return admit_bytes(h.full, rgb_bytes(h.decoded) + h.library_bytes, "a lossless file", why);
      });
      if (w.ok()) {
        d.rgb = std::move(w.rgb);
        return d;
      }
      if (w.refused) return refusal(w.error);
      if (!w.animated) return damaged(w.error);
      // An animation: Qt's reader gives its first frame, decoded whole.
      d.feature_read_differs = false;
    }
    const std::int64_t file_bytes = webp ? QFileInfo(qp).size() : 0;
    d.held = DecodeBudget::process().reserve(qt_decode_bytes(size, reader.imageFormat(), file_bytes));
  }
  if (format == "bmp" || format == "gif") {
    std::string why;
    if (!(format == "bmp" ? bmp_data_complete(path, &why) : gif_first_frame_complete(path, &why))) {
      d.failure = DecodeFailure::InputOutput;
      d.error = why;
      return d;
    }
  }
  if (!reader.read(&d.image) || d.image.isNull()) {
    d.failure = DecodeFailure::InputOutput;
    d.error = reader.errorString().toStdString();
    if (d.error.empty()) d.error = "cannot decode image file '" + path + "'";
    d.image = QImage();
  }
  return d;
}

// Every source pixel is averaged into the pixels it covers, so detail finer than the
// target can hold turns grey instead of into false patterns (an interpolating kernel
// such as Lanczos does that unless it is widened by the scale). Exact halvings come
// first, so that the costly averaging at a scale that is no whole number runs on at
// most twice the target.
cv::Mat shrink_antialiased(const cv::Mat& src, cv::Size target) {
  cv::Mat out;
  cv::resize(halve_while_twice(src, target), out, target, 0, 0, cv::INTER_AREA);
  return out;
}

struct ConverterRun {
  ImageReadStatus status;
  QByteArray output;  // standard output, when asked for
};

ConverterRun run_converter(const QStringList& args, bool capture_output, const CancelCheck& cancel) {
  std::filesystem::path program;
  std::chrono::milliseconds limit;
  {
    auto& c = converter_config();
    std::lock_guard lk(c.m);
    program = c.program;
    limit = c.timeout;
  }
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(program, ec);
  if (!ec) program = absolute;

  ConverterRun run;
  QProcess proc;
#ifdef Q_OS_UNIX
  // A group of its own, so that ending the converter also ends what it started; and
  // ended with this process, which waits for it (a killed scan process must not
  // leave it running).
  const pid_t parent = ::getpid();
  proc.setChildProcessModifier([parent] {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
  });
#endif
  proc.setProcessChannelMode(capture_output ? QProcess::SeparateChannels : QProcess::ForwardedOutputChannel);
  proc.setStandardInputFile(QProcess::nullDevice());
  proc.start(qpath(program.string()), args);
  if (!proc.waitForStarted(30000)) {
    run.status = {ImageReadFailure::General, proc.errorString().toStdString()};
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string ended;
  // Short waits so that a stop or the time limit ends the converter promptly.
  while (!proc.waitForFinished(50)) {
    if (proc.state() == QProcess::NotRunning) break;
    if (cancel && cancel()) {
      ended = "the conversion was stopped";
    } else if (std::chrono::steady_clock::now() >= deadline) {
      ended = "the converter did not finish within " + int_text(limit.count() / 1000) + " s and was ended";
    }
    if (!ended.empty()) {
#ifdef Q_OS_UNIX
      if (const qint64 pid = proc.processId(); pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
#endif
      proc.kill();
      proc.waitForFinished(-1);
      break;
    }
  }
  if (capture_output) run.output = proc.readAllStandardOutput();
  const std::string err = QString::fromUtf8(proc.readAllStandardError()).toStdString();
  if (!ended.empty()) {
    run.status = {ImageReadFailure::Converter, "Error message: " + err + (err.empty() ? "" : "\n") + ended};
  } else if (proc.exitStatus() == QProcess::CrashExit) {
    run.status = {ImageReadFailure::Converter, "Error message: " + (err.empty() ? "the converter crashed" : err)};
  } else if (proc.exitCode() != 0) {
    run.status = {ImageReadFailure::Converter, "Error message: " + err};
  }
  return run;
}

// A file of several images converted without merging comes out as <name>-<n>.jpg
// beside the asked-for output, which stays empty; those files are the reader's too.
void remove_scene_files(const std::string& output) {
  namespace fs = std::filesystem;
  const fs::path out(output);
  const std::string prefix = out.stem().string() + "-";
  const std::string ending = out.extension().string();
  std::error_code ec;
  for (fs::directory_iterator it(out.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + ending.size() || !name.starts_with(prefix) || !name.ends_with(ending)) continue;
    const std::string_view number(name.data() + prefix.size(), name.size() - prefix.size() - ending.size());
    if (std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// A link in the temporary folder, named "pixorant-<process id>-<n>" with the picture's
// ending, to `path`; "" when it cannot be made.
std::string text_named_link(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  std::string target = path;
  if (target.empty() || target[0] != '/') {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return {};
    target = cwd.string() + "/" + target;
  }
  std::string ending;
  if (const auto dot = path.rfind('.'); dot != std::string::npos && path.find('/', dot) == std::string::npos)
    ending = path.substr(dot);
  if (QFile::encodeName(qpath(ending)).toStdString() != ending) ending.clear();
  const std::string base = spath(QDir::tempPath()) + "/" + kConverterOutputPrefix + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string link = base + "link" + std::to_string(counter++) + ending;
    if (::symlink(target.c_str(), link.c_str()) == 0) return link;
    if (errno != EEXIST) return {};
  }
  return {};
}

QStringList to_qargs(const std::vector<std::string>& args) {
  QStringList out;
  out.reserve(static_cast<qsizetype>(args.size()));
  for (const auto& a : args) out << qpath(a);
  return out;
}

}  // namespace

ImageRoute image_route(std::string_view path) {
  const std::string p = lower_ascii(path);
  if (p.ends_with("psd")) return ImageRoute::Layered;
  if (ends_with_any(p, ImageReadContext::convert_suffix))
    return (p.ends_with("tif") || p.ends_with("tiff")) ? ImageRoute::TiffThenMerging : ImageRoute::MergingConverter;
  if (ends_with_any(p, ImageReadContext::magick_suffix)) return ImageRoute::PlainConverter;
  if (ends_with_any(p, ImageReadContext::pillow_suffix)) return ImageRoute::Library;
  if (p.ends_with("gif")) return ImageRoute::FirstFrame;
  return ImageRoute::Library;
}

cv::Size fit_within_cap(cv::Size size, int cap) {
  if (size.width <= cap && size.height <= cap) return size;
  // Worked on (longer, shorter) so that a picture and its transpose shrink alike.
  const bool wide = size.width >= size.height;
  const double aspect = wide ? static_cast<double>(size.width) / size.height
                             : static_cast<double>(size.height) / size.width;
  const double exact = cap / aspect;
  const long lo = std::max(1L, static_cast<long>(std::floor(exact)));
  const long hi = std::max(1L, static_cast<long>(std::ceil(exact)));
  auto ratio_error = [&](long n) { return std::abs(aspect - static_cast<double>(cap) / n); };
  const int shorter = static_cast<int>(ratio_error(lo) <= ratio_error(hi) ? lo : hi);
  return wide ? cv::Size(cap, shorter) : cv::Size(shorter, cap);
}

namespace {

// load_and_resize_if_necessary for a reader: a JPEG is decoded only as large as
// `need` asks; `cap_size` receives the size the cap gives for the picture's size in
// the file, `file_size` that size itself (both upright), `feature_read_differs`
// whether the feature input's read would give other pixels.
cv::Mat load_within_cap(const std::string& image_path, bool read_image, const DecodeNeed& need, std::string* error,
                        cv::Size* cap_size, cv::Size* file_size = nullptr, bool* feature_read_differs = nullptr,
                        DecodeBudget::Reservation* held = nullptr) {
  const int cap = read_image ? kImageCapLarge : kImageCap;
  std::string why;
  bool io_kind = true;
  cv::Mat out;
  try {
    Decoded d = decode_file(image_path, cap, need);
    if (d.failure != DecodeFailure::None) {
      io_kind = d.failure != DecodeFailure::Other;
      why = d.error;
    } else {
      const cv::Size full = upright_size(d.full, d.transform);
      out = turned_upright(rgb_within_cap(d, cap), d.transform);
      if (cap_size) *cap_size = full.empty() ? out.size() : fit_within_cap(full, cap);
      if (file_size) *file_size = full.empty() ? out.size() : full;
      if (feature_read_differs) *feature_read_differs = d.feature_read_differs;
      // The picture stays in memory while its reader is open (its thumbnail and model
      // input are made from it): that part of the budget goes on with it.
      if (held) {
        d.held.keep(static_cast<std::int64_t>(out.total() * out.elemSize()));
        *held = std::move(d.held);
      }
    }
  } catch (const std::bad_alloc&) {
    io_kind = false;
    why = "out of memory while decoding the picture";
  } catch (const std::exception& e) {
    io_kind = false;
    why = e.what();
  }
  if (!out.empty()) return out;
  print_line((io_kind ? "Cannot open image: " : "An error occurred: ") + why);
  if (error) *error = why;
  return {};
}

}  // namespace

cv::Mat load_and_resize_if_necessary(const std::string& image_path, bool read_image, std::string* error) {
  return load_within_cap(image_path, read_image, DecodeNeed{}, error, nullptr);
}

ImageReadContext::ImageReadContext(std::string filepath, bool read_image, CancelCheck cancel)
    : filepath_(std::move(filepath)), read_image_(read_image), cancel_(std::move(cancel)) {}

ImageReadContext::ImageReadContext(std::string filepath, PictureNeed need, CancelCheck cancel)
    : filepath_(std::move(filepath)), need_(need), cancel_(std::move(cancel)) {}

ImageReadContext::ImageReadContext(std::string filepath, cv::Size at_least, CancelCheck cancel)
    : filepath_(std::move(filepath)), at_least_(at_least), cancel_(std::move(cancel)) {}

ImageReadContext::ImageReadContext(const std::filesystem::path& filepath, bool read_image, CancelCheck cancel)
    : ImageReadContext(filepath.string(), read_image, std::move(cancel)) {}

ImageReadContext::~ImageReadContext() { exit(); }

std::string ImageReadContext::temp_file() const {
  return temp_file_ ? spath(temp_file_->fileName()) : std::string();
}

bool still_the_file_read(const std::string& path, const std::optional<FileStamp>& read) {
  return read && file_stamp(path) == read;
}

bool ImageReadContext::fail(ImageReadFailure kind, std::string text) {
  img_.release();
  held_ = DecodeBudget::Reservation();
  stamp_.reset();
  cap_size_ = cv::Size();
  file_size_ = cv::Size();
  feature_read_differs_ = false;
  temp_file_.reset();
  status_ = {kind, std::move(text)};
  return false;
}

void ImageReadContext::exit() {
  img_.release();
  held_ = DecodeBudget::Reservation();
  stamp_.reset();
  cap_size_ = cv::Size();
  file_size_ = cv::Size();
  feature_read_differs_ = false;
  // Removes the file; a file that cannot be removed stays behind silently.
  temp_file_.reset();
}

bool ImageReadContext::enter() {
  if (entered_) return fail(ImageReadFailure::General, "the picture reader was entered twice");
  entered_ = true;
  init_decoding();
  // A FIFO, a socket, a device or a folder named like a picture is none: opening one
  // to look may block for good (a FIFO waits for a writer).
  if (struct stat st {}; ::stat(filepath_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail(ImageReadFailure::UnidentifiedFormat, "cannot identify image file '" + filepath_ + "'");
  // Taken before the decode: a file replaced or written over during it, or before a
  // second read, no longer matches.
  stamp_ = file_stamp(filepath_);
  // Qt's readers and the converter take file names as text, and a Linux name is bytes
  // that need not be UTF-8: such a picture is read through a link whose name is.
  if (QFile::encodeName(qpath(filepath_)).toStdString() != filepath_) {
    const std::string original = filepath_;
    const std::string link = text_named_link(original);
    if (link.empty()) return fail(ImageReadFailure::General, "No such file or directory: '" + original + "'");
    filepath_ = link;
    const bool ok = read_routes();
    filepath_ = original;
    ::unlink(link.c_str());
    for (std::size_t at; (at = status_.error.find(link)) != std::string::npos;)
      status_.error.replace(at, link.size(), original);
    return ok;
  }
  return read_routes();
}

namespace {

DecodeNeed decode_need(PictureNeed need, cv::Size at_least) {
  const cv::Size feature_input(kFeatureInputSize, kFeatureInputSize);
  if (!at_least.empty()) return {at_least, 0};
  switch (need) {
    case PictureNeed::Cap: return {};
    case PictureNeed::FeatureInput: return {feature_input, 0};
    case PictureNeed::Detection: return {feature_input, kDetectorInputSize};
  }
  return {};
}

}  // namespace

bool ImageReadContext::read_routes() {
  const DecodeNeed need = decode_need(need_, at_least_);
  try {
    switch (image_route(filepath_)) {
      case ImageRoute::Layered: return converter_route(false, true);
      case ImageRoute::MergingConverter: return converter_route(true, false);
      case ImageRoute::TiffThenMerging: {
        cv::Mat m = load_within_cap(filepath_, read_image_, need, nullptr, &cap_size_, &file_size_,
                                    &feature_read_differs_, &held_);
        if (!m.empty()) {
          img_ = std::move(m);
          return true;
        }
        return converter_route(true, false);
      }
      case ImageRoute::PlainConverter: return converter_route(false, false);
      case ImageRoute::FirstFrame: return first_frame_route();
      case ImageRoute::Library: {
        std::string why;
        cv::Mat m =
            load_within_cap(filepath_, read_image_, need, &why, &cap_size_, &file_size_, &feature_read_differs_, &held_);
        if (m.empty()) return fail(ImageReadFailure::General, why);
        img_ = std::move(m);
        return true;
      }
    }
  } catch (const std::bad_alloc&) {
    return fail(ImageReadFailure::General, "out of memory while decoding the picture");
  } catch (const std::exception& e) {
    return fail(ImageReadFailure::General, e.what());
  }
  return fail(ImageReadFailure::General, "unknown picture route");
}

bool ImageReadContext::converter_route(bool merge, bool first_image_only) {
  // The process id in the name tells a later job whose output it was (see
  // remove_stale_converter_outputs).
  auto tmp = std::make_unique<QTemporaryFile>(QDir::tempPath() + "/" + QString::fromLatin1(kConverterOutputPrefix) +
                                              QString::number(::getpid()) + "-XXXXXX.jpg");
  if (!tmp->open()) return fail(ImageReadFailure::General, tmp->errorString().toStdString());
  tmp->close();  // the converter writes it by name; the object removes it when dropped
  temp_file_ = std::move(tmp);
  const std::string out_path = temp_file();
  const ImageReadStatus st = first_image_only ? create_thumbnail_from_psd(filepath_, out_path)
                                              : convert_image(merge, filepath_, out_path);
  remove_scene_files(out_path);
  if (!st.ok()) return fail(st.failure, st.error);
  Decoded d = decode_file(out_path);
  if (d.failure == DecodeFailure::Unidentified) return fail(ImageReadFailure::UnidentifiedFormat, d.error);
  if (d.failure != DecodeFailure::None) return fail(ImageReadFailure::General, d.error);
  img_ = turned_upright(take_rgb(d), d.transform);
  cap_size_ = img_.size();  // the converter shrank it to the cap
  file_size_ = cap_size_;   // the converter does not tell the size it read
  return true;
}

bool ImageReadContext::first_frame_route() {
  Decoded d = decode_file(filepath_);
  if (d.failure == DecodeFailure::Unidentified) return fail(ImageReadFailure::UnidentifiedFormat, d.error);
  if (d.failure != DecodeFailure::None) return fail(ImageReadFailure::General, d.error);
  img_ = turned_upright(take_rgb(d), d.transform);
  cap_size_ = img_.size();  // a GIF has no cap
  file_size_ = cap_size_;
  return true;
}

std::vector<std::string> ImageReadContext::conversion_arguments(bool merge, bool first_image_only,
                                                                const std::string& input_path,
                                                                const std::string& output_path) const {
  std::vector<std::string> a;
  a.push_back(absolute_text(input_path) + (first_image_only ? "[0]" : ""));
  if (merge) {
    a.push_back("-layers");
    a.push_back("merge");
  }
  const std::string geometry = read_image_ ? "5120x5120" : "2048x2048";
  a.push_back("-resize");
  a.push_back(geometry + ">");
  for (const char* s : {"-limit", "memory", "500MiB", "-limit", "disk", "10GiB", "-define",
                        "stream:buffer-size=32MiB", "-limit", "thread", "4"})
    a.push_back(s);
  a.push_back(output_path);
  return a;
}

ImageReadStatus ImageReadContext::create_thumbnail_from_psd(const std::string& input_path,
                                                            const std::string& output_path) {
  const auto start = std::chrono::steady_clock::now();
  ConverterRun run =
      run_converter(to_qargs(conversion_arguments(false, true, input_path, output_path)), false, cancel_);
  if (run.status.ok())
    print_timing_line("create_thumbnail_from_psd",
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return run.status;
}

ImageReadStatus ImageReadContext::convert_image(bool convert_flag, const std::string& input_path,
                                                const std::string& output_path) {
  return run_converter(to_qargs(conversion_arguments(convert_flag, false, input_path, output_path)), false, cancel_)
      .status;
}

std::string ImageReadContext::get_image_size(const std::string& image_path) {
  ConverterRun run = run_converter({qpath(absolute_text(image_path)), "-format", "%wx%h", "info:"}, true, cancel_);
  return QString::fromUtf8(run.output).trimmed().toStdString();
}

void ImageReadContext::set_converter_program(std::filesystem::path program) {
  auto& c = converter_config();
  std::lock_guard lk(c.m);
  c.program = std::move(program);
}

std::filesystem::path ImageReadContext::converter_program() {
  auto& c = converter_config();
  std::lock_guard lk(c.m);
  return c.program;
}

void ImageReadContext::set_converter_timeout(std::chrono::milliseconds limit) {
  auto& c = converter_config();
  std::lock_guard lk(c.m);
  c.timeout = limit;
}

std::chrono::milliseconds ImageReadContext::converter_timeout() {
  auto& c = converter_config();
  std::lock_guard lk(c.m);
  return c.timeout;
}

std::pair<int, int> find_max_size(const std::vector<std::string>& sizes) {
  int max_w = 0, max_h = 0;
  for (const auto& s : sizes) {
    const auto x = s.find('x');
    if (x == std::string::npos) continue;
    int w = 0, h = 0;
    const char* b = s.data();
    std::from_chars(b, b + x, w);
    std::from_chars(b + x + 1, b + s.size(), h);
    max_w = std::max(max_w, w);
    max_h = std::max(max_h, h);
  }
  return {max_w, max_h};
}

std::pair<int, int> get_image_size(const std::string& image_path) {
  return timed_call("get_image_size", [&]() -> std::pair<int, int> {
    init_decoding();
    QImageReader reader(qpath(image_path));
    reader.setAutoTransform(false);
    const QSize s = reader.size();
    if (s.isValid()) {
      print_line("get_image_size (" + int_text(s.width()) + ", " + int_text(s.height()) + ")");
      return {s.width(), s.height()};
    }
    print_line(reader.errorString().toStdString());
    ConverterRun run =
        run_converter({qpath(absolute_text(image_path)), "-format", "%wx%h\n", "info:"}, true, CancelCheck{});
    std::vector<std::string> sizes;
    for (const QString& line : QString::fromUtf8(run.output).trimmed().split('\n', Qt::SkipEmptyParts))
      sizes.push_back(line.trimmed().toStdString());
    const auto m = find_max_size(sizes);
    print_line("Maximum size: (" + int_text(m.first) + ", " + int_text(m.second) + ")");
    return m;
  });
}

std::size_t remove_stale_converter_outputs(const std::string& folder) {
  namespace fs = std::filesystem;
  const fs::path dir = folder.empty() ? fs::path(spath(QDir::tempPath())) : fs::path(folder);
  const std::string_view prefix(kConverterOutputPrefix);
  std::vector<fs::path> stale;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::size_t digits_end = name.find('-', prefix.size());
    if (digits_end == std::string::npos || digits_end == prefix.size()) continue;
    const std::string digits = name.substr(prefix.size(), digits_end - prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) || digits.size() > 9)
      continue;
    const auto pid = static_cast<pid_t>(std::stol(digits));
    if (pid <= 0 || pid == ::getpid()) continue;
    // Only outputs of processes that are gone; a running reader keeps its own.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    stale.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const auto& p : stale) {
    std::error_code rm;
    removed += fs::remove(p, rm) ? 1 : 0;
  }
  return removed;
}

ImageOpenResult open_rgb_image(const std::string& path, bool read_image, CancelCheck cancel) {
  ImageOpenResult r;
  ImageReadContext reader(path, read_image, std::move(cancel));
  if (reader.enter()) {
    try {
      r.image = reader.image().clone();
    } catch (const std::exception&) {
      r.status = {ImageReadFailure::General, "out of memory while copying the picture"};
      return r;
    }
  }
  r.status = reader.status();
  return r;
}

}  // namespace pixorant
