/*
 * Turns one path of a fixed list into a finished item: the model input, the pictures or thumbnail
 * the records need, and the file's size and stamp. get_item() opens the file through a reader,
 * derives everything from that one decoded picture, and reads the file a second time only when the
 * whole-picture entry needs other pixels. Failures and exceptions leave through failed_item(), so
 * a half-filled item is never returned.
 */
#include "imaging/custom_dataset.h"

#include <cstdio>
#include <cstring>
#include <new>

#include <QImage>

#include "core/thumbnail.h"

namespace pixorant {

namespace {

// Text and newline go out in one write, so that lines from several reading threads do not mix.
void print_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// `img` stays empty, which is what failed() tests. For an unidentified format the given text is
// dropped in favour of the fixed one.
DatasetItem failed_item(const std::string& path, std::string text, bool unidentified) {
  DatasetItem it;
  it.img_path = path;
  if (unidentified) {
    print_line(kUnidentifiedImageText);
    it.error = kUnidentifiedImageText;
  } else {
    if (text.empty()) text = "unknown failure";
    print_line("Error loading image: " + text);
    it.error = std::move(text);
  }
  return it;
}

}  // namespace

cv::Mat thumbnail_of(const cv::Mat& rgb, cv::Size picture_size) {
  if (rgb.empty()) return {};
  const cv::Mat packed = rgb.isContinuous() ? rgb : rgb.clone();
  // The view borrows the pixels of `packed`, which must therefore outlive it.
  const QImage view(packed.data, packed.cols, packed.rows, static_cast<qsizetype>(packed.step[0]),
                    QImage::Format_RGB888);
  // A JPEG may have been decoded smaller than the cap, so the size comes from `picture_size` and
  // not from the pixels at hand.
  const QSize size = thumbnail_size(picture_size.empty() ? QSize(rgb.cols, rgb.rows)
                                                         : QSize(picture_size.width, picture_size.height));
  const QImage small = thumbnail_scaled(view, size).convertToFormat(QImage::Format_RGB888);
  cv::Mat out(small.height(), small.width(), CV_8UC3);
  // Copied row by row because QImage pads its lines to 4 bytes: a row 5 pixels wide has 15 bytes
  // of colour in a 16-byte line.
  for (int y = 0; y < small.height(); ++y)
    std::memcpy(out.ptr(y), small.constScanLine(y), static_cast<std::size_t>(small.width()) * 3);
  return out;
}

CustomDataset::CustomDataset(std::vector<std::string> img_files, bool main_body, PictureNeed subject_need)
    : img_files_(std::move(img_files)), main_body_(main_body), subject_need_(subject_need) {}

ModelInput CustomDataset::transform(const cv::Mat& picture) { return make_feature_input(picture, kFeatureInputSize); }

ModelInput CustomDataset::preprocess(const cv::Mat& picture) {
  return make_detector_input(picture, kDetectorInputSize);
}

// Changes no member, so several readers can call it at once. The reader object keeps its picture
// until the return, and the thumbnail and the model input are both made from it.
std::optional<DatasetItem> CustomDataset::get_item(std::size_t index, const CancelCheck& cancel) const {
  if (index >= img_files_.size()) return std::nullopt;
  const std::string& path = img_files_[index];
  try {
    ImageReadContext reader(path, main_body_ ? subject_need_ : PictureNeed::FeatureInput, cancel);
    if (!reader.enter()) {
      // A conversion ended by a stop is no reading failure worth a line.
      if (cancel && cancel()) {
        DatasetItem it;
        it.img_path = path;
        it.error = reader.error();
        return it;
      }
      return failed_item(path, reader.error(), reader.failure() == ImageReadFailure::UnidentifiedFormat);
    }
    DatasetItem it;
    it.img_path = path;
    it.picture_size = reader.file_size();
    it.file_stamp = reader.stamp();
    // Cloned because the reader releases its own picture when it goes out of scope.
    it.origin_img = main_body_ ? reader.image().clone() : thumbnail_of(reader.image(), reader.cap_size());
    if (main_body_) it.thumbnail = thumbnail_of(reader.image(), reader.cap_size());
    if (main_body_ && reader.feature_input_read_differs()) {
      // The whole-picture entry is read as a scan of whole pictures and a query by a
      // whole picture read it, so that their vectors come from the same pixels.
      ImageReadContext whole(path, PictureNeed::FeatureInput, cancel);
      // The stamp compared below was taken before the first decode, and the check follows the
      // second, so a change during either read is noticed.
      if (!whole.enter()) return failed_item(path, whole.error(), whole.failure() == ImageReadFailure::UnidentifiedFormat);
      // Pixels of another file under this picture's subjects would be stored as its
      // own: the picture fails, and the next rescan reads it whole.
      if (!still_the_file_read(path, reader.stamp())) return failed_item(path, kFileChangedText, false);
      it.whole_img = whole.image().clone();
    }
    ModelInput in = main_body_ ? preprocess(reader.image()) : transform(reader.image());
    if (!in.ok()) return failed_item(path, in.error, false);
    it.img = std::move(in.input);
    it.r = in.r;
    return it;
  } catch (const std::bad_alloc&) {
    return failed_item(path, "out of memory while reading the picture", false);
  } catch (const std::exception& e) {
    return failed_item(path, e.what(), false);
  } catch (...) {
    return failed_item(path, "unknown failure while reading the picture", false);
  }
}

}  // namespace pixorant
