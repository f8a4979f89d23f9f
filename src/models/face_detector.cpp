/*
 * Finds faces by running a model on the picture and, when that gives face candidates, once more on
 * its mirror image; a candidate stays only if both looks support it. One look fits the picture
 * onto the canvas, splits it into colour planes, runs the session and lets decode() threshold,
 * suppress and map the boxes back to the picture. Then candidates() pairs the looks by box
 * overlap, decide() turns them into one score and rows_of() builds the ordered result. Failures
 * along this path travel up as error texts. The closing methods hand their work to a YOLOv8 built
 * for the call.
 */
#include "models/face_detector.h"

#include <algorithm>
#include <cstdio>

#include <opencv2/core.hpp>

#include "models/face_box_nms.h"
#include "models/model_layouts.h"
#include "models/onnx_model.h"
#include "models/yolov8.h"

namespace pixorant {

// The canvas size is fixed here, whatever size the model declares, and decode() undoes the
// placement with the same two constants. Changing one side alone would shift and scale every box.
FaceDetector::FaceDetector()
    : transform_(PredictionTransform::fitted(cv::Size(kFaceDetInputWidth, kFaceDetInputHeight), 127.f, 128.0,
                                             kPadValue)) {}

FaceDetector::~FaceDetector() = default;

std::unique_ptr<FaceDetector> FaceDetector::create(const std::string& path, double conf_thres, double iou_thres,
                                                   int concurrency, std::string* error) {
  LoadStatus st;
  bool retried = false;
  auto model = load_detector_model(ModelKind::FaceDetector, path, concurrency, st, &retried);
  if (!model) {
    if (error) *error = st.message;
    return nullptr;
  }
  // The flag is set by the loader, and the notice is printed only once a model has in fact been
  // loaded.
  if (retried) std::printf("Using CPU for ONNX Runtime\n");
  return from_model(std::move(model), conf_thres, iou_thres);
}

std::unique_ptr<FaceDetector> FaceDetector::from_model(std::unique_ptr<OnnxModel> model, double conf_thres,
                                                       double iou_thres) {
  // A model without inputs is refused here because front() below needs at least one.
  if (!model || model->inputs().empty()) return nullptr;
  std::unique_ptr<FaceDetector> d(new FaceDetector());
  d->conf_threshold = conf_thres;
  d->iou_threshold = iou_thres;
  d->input_names_ = model->input_names();
  d->output_names_ = model->output_names();
  d->input_shape_ = model->inputs().front().shape;
  // The declared size, or the size this detector feeds when the model leaves it free.
  const auto dim = [&](size_t i, int fallback) {
    // Dimensions that are absent, zero or negative count as free. A shape of (1, 3, -1, 640) gives
    // the fallback height and a width of 640.
    return d->input_shape_.size() > i && d->input_shape_[i] > 0 ? static_cast<int>(d->input_shape_[i]) : fallback;
  };
  d->input_height_ = dim(2, kFaceDetInputHeight);
  d->input_width_ = dim(3, kFaceDetInputWidth);
  // Moved last, since the names and the shape above are still read through `model`.
  d->session_ = std::move(model);
  return d;
}

RunResult FaceDetector::inference(const cv::Mat& input_tensor) const {
  if (!session_) return {{}, "the face detector has no model"};
  return session_->run(input_tensor);
}

DetectOutcome<FaceDetections> FaceDetector::decode(const cv::Mat& scores, const cv::Mat& boxes, int img_width,
                                                   int img_height, double iou_thr, float threshold,
                                                   const cv::Mat& keypoints) {
  DetectOutcome<FaceDetections> r;
  // The number of dimensions is tested first, so that the later sizes exist when they are read.
  // Both outputs must have the same K because row i of the scores belongs to row i of the boxes.
  if (scores.dims != 3 || scores.size[0] != 1 || scores.type() != CV_32F || boxes.dims != 3 || boxes.size[0] != 1 ||
      boxes.size[2] != 4 || boxes.type() != CV_32F || boxes.size[1] != scores.size[1]) {
    r.error = "the face model gave scores of shape " + mat_shape_text(scores) + " and boxes of shape " +
              mat_shape_text(boxes) + ", expected (1, K, C) and (1, K, 4)";
    return r;
  }
  const bool with_marks = !keypoints.empty();
  if (with_marks && (keypoints.dims != 3 || keypoints.size[0] != 1 || keypoints.size[1] != scores.size[1] ||
                     keypoints.size[2] != kFaceKeypointValues || keypoints.type() != CV_32F)) {
    r.error = "the face model gave keypoints of shape " + mat_shape_text(keypoints) + ", expected (1, " +
              std::to_string(scores.size[1]) + ", " + std::to_string(kFaceKeypointValues) + ")";
    return r;
  }
  const int k = scores.size[1], c = scores.size[2];
  // These are headers over the model's output, not copies. The const_cast only satisfies the Mat
  // constructor; nothing writes through them, and they must not outlive the arguments.
  const cv::Mat sc(k, c, CV_32F, const_cast<float*>(scores.ptr<float>()));
  const cv::Mat bx(k, 4, CV_32F, const_cast<float*>(boxes.ptr<float>()));
  const cv::Mat kp = with_marks ? cv::Mat(k, kFaceKeypointValues, CV_32F, const_cast<float*>(keypoints.ptr<float>()))
                                : cv::Mat();
  // Suppression rows: the box, the keypoints (when given), the score last.
  const int cols = 5 + (with_marks ? kFaceKeypointValues : 0);
  std::vector<cv::Mat> blocks;
  std::vector<int> labels;
  try {
    // Starts at 1 to pass over the background column. Each class is suppressed by itself, so a
    // second model's box in column 2 cannot remove a face in column 1. With a single column the
    // result is empty.
    for (int cls = 1; cls < c; ++cls) {
      std::vector<int> chosen;
      for (int i = 0; i < k; ++i)
        if (sc.at<float>(i, cls) > threshold) chosen.push_back(i);
      if (chosen.empty()) continue;
      cv::Mat rows(static_cast<int>(chosen.size()), cols, CV_32F);
      for (size_t j = 0; j < chosen.size(); ++j) {
        float* dst = rows.ptr<float>(static_cast<int>(j));
        const float* b = bx.ptr<float>(chosen[j]);
        // Suppression reads the box from the first four columns and the score from the last, so
        // the keypoints travel between them untouched: with 12 keypoint values the score sits in
        // column 16, without them in column 4.
        std::copy(b, b + 4, dst);
        if (with_marks) std::copy(kp.ptr<float>(chosen[j]), kp.ptr<float>(chosen[j]) + kFaceKeypointValues, dst + 4);
        dst[cols - 1] = sc.at<float>(chosen[j], cls);
      }
      // An `iou_thr` of 1 drops nothing, as no IoU exceeds it; the two count limits still apply.
      cv::Mat kept = nms2(rows, std::nullopt, threshold, iou_thr, 0.5, kTopK, kCandidateSize);
      // Labels grow in step with the blocks, so after the blocks are joined labels[i] still
      // describes row i.
      labels.insert(labels.end(), static_cast<size_t>(kept.rows), cls);
      blocks.push_back(kept);
    }
  } catch (const std::exception& e) {
    r.error = e.what();
    return r;
  }
  r.ok = true;
  if (blocks.empty()) {
    r.value.boxes = cv::Mat(0, 4, CV_32F);
    return r;
  }
  cv::Mat all;
  cv::vconcat(blocks, all);
  // Fractions of the canvas -> canvas pixels -> pixels of the picture it holds.
  const cv::Rect place = fitted_place({img_width, img_height}, {kFaceDetInputWidth, kFaceDetInputHeight});
  // A 1280 x 640 picture fills 640 x 320 of a 640 x 480 canvas, 80 pixels down, so both scales are
  // 2. A box edge at height fraction 0.5 is canvas row 240, then (240 - 80) * 2 = 320, the middle
  // of the picture.
  const double sx = place.width > 0 ? static_cast<double>(img_width) / place.width : 0.0;
  const double sy = place.height > 0 ? static_cast<double>(img_height) / place.height : 0.0;
  // The offset comes off before scaling because it is measured in canvas pixels. Nothing is
  // clipped, so a box reaching into the bands gets coordinates outside the picture.
  const auto to_x = [&](float f) { return static_cast<float>((f * double{kFaceDetInputWidth} - place.x) * sx); };
  const auto to_y = [&](float f) { return static_cast<float>((f * double{kFaceDetInputHeight} - place.y) * sy); };
  // Keypoints are canvas pixels already.
  const auto px_x = [&](float v) { return static_cast<float>((v - place.x) * sx); };
  const auto px_y = [&](float v) { return static_cast<float>((v - place.y) * sy); };
  r.value.boxes.create(all.rows, 4, CV_32F);
  if (with_marks) r.value.keypoints.create(all.rows, kFaceKeypointValues, CV_32F);
  r.value.probabilities.resize(static_cast<size_t>(all.rows));
  for (int i = 0; i < all.rows; ++i) {
    const float* src = all.ptr<float>(i);
    float* dst = r.value.boxes.ptr<float>(i);
    dst[0] = to_x(src[0]);
    dst[1] = to_y(src[1]);
    dst[2] = to_x(src[2]);
    dst[3] = to_y(src[3]);
    if (with_marks) {
      float* m = r.value.keypoints.ptr<float>(i);
      for (int j = 0; j < kFaceKeypointValues; j += 2) {
        // Source columns are shifted by 4 to step over the box; even positions hold x and odd ones
        // y, each with its own offset.
        m[j] = px_x(src[4 + j]);
        m[j + 1] = px_y(src[5 + j]);
      }
    }
    r.value.probabilities[static_cast<size_t>(i)] = src[cols - 1];
  }
  r.value.labels = std::move(labels);
  return r;
}

namespace {

// Intersection over union without an epsilon. Once `w` and `h` are both positive each box has
// positive sides, so the union cannot be zero; boxes that merely touch give 0.
double overlap(const float* a, const float* b) {
  const double w = std::min(a[2], b[2]) - std::max(a[0], b[0]), h = std::min(a[3], b[3]) - std::max(a[1], b[1]);
  if (w <= 0 || h <= 0) return 0;
  const double both = w * h;
  return both / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - both);
}

// The rows `keep` of `d`, with the scores `scores`, the most probable first within a class.
FaceDetections rows_of(const FaceDetections& d, std::vector<int> keep, const std::vector<float>& scores) {
  // `keep` holds row numbers of `d`, and `scores` is indexed by those same numbers, so it needs an
  // entry for every row of `d`, not just for the kept ones. Equal scores stay in the order given.
  std::stable_sort(keep.begin(), keep.end(), [&](int a, int b) {
    const auto ua = static_cast<size_t>(a), ub = static_cast<size_t>(b);
    return d.labels[ua] != d.labels[ub] ? d.labels[ua] < d.labels[ub] : scores[ua] > scores[ub];
  });
  FaceDetections out;
  out.boxes.create(static_cast<int>(keep.size()), 4, CV_32F);
  if (!d.keypoints.empty()) out.keypoints.create(static_cast<int>(keep.size()), d.keypoints.cols, CV_32F);
  for (size_t k = 0; k < keep.size(); ++k) {
    const int i = keep[k];
    d.boxes.row(i).copyTo(out.boxes.row(static_cast<int>(k)));
    if (!d.keypoints.empty()) d.keypoints.row(i).copyTo(out.keypoints.row(static_cast<int>(k)));
    out.labels.push_back(d.labels[static_cast<size_t>(i)]);
    out.probabilities.push_back(scores[static_cast<size_t>(i)]);
  }
  return out;
}

}  // namespace

DetectOutcome<std::vector<float>> FaceDetector::mirrored_scores(const cv::Mat& image,
                                                                const FaceDetections& first) const {
  DetectOutcome<std::vector<float>> r;
  cv::Mat flipped;
  cv::flip(image, flipped, 1);
  // With an IoU limit of 1 near-duplicate boxes all stay, so the one that best matches a candidate
  // of the first look is still there to be found.
  const DetectOutcome<FaceDetections> look = detect_objects(flipped, kSecondLookFloor, 1.0);
  if (!look.ok) {
    r.error = look.error;
    return r;
  }
  const FaceDetections& m = look.value;
  const float w = static_cast<float>(image.cols);
  r.value.assign(first.size(), 0.f);
  for (size_t i = 0; i < first.size(); ++i)
    for (size_t j = 0; j < m.size(); ++j) {
      // The inexpensive tests come first; a box that cannot raise the best score so far is skipped
      // without computing its overlap.
      if (m.labels[j] != first.labels[i] || m.probabilities[j] <= r.value[i]) continue;
      const float* b = m.boxes.ptr<float>(static_cast<int>(j));
      // Mirroring swaps the left and right edges. In a picture 100 wide, a box from 10 to 30 comes
      // back as 70 to 90; subtracting without the swap would give a negative width.
      const float back[4] = {w - b[2], b[1], w - b[0], b[3]};
      if (overlap(first.boxes.ptr<float>(static_cast<int>(i)), back) >= 0.5) r.value[i] = m.probabilities[j];
    }
  r.ok = true;
  return r;
}

float FaceDetector::second_look(float first, float mirrored) {
  // A look decides only when the other one agrees that something is there: one
  // look's score moves with how the picture falls on the model's input, and a
  // large close-up may score well in one look only, while a face-like marking
  // (striped insects, a bird's head) mostly scores high in one look and little in
  // the other.
  const float better = std::max(first, mirrored), other = std::min(first, mirrored);
  // Looks of 0.72 and 0.35 give 0.72. Looks of 0.72 and 0.25 give 0 because the weaker one is
  // under the floor, and 0.60 twice gives 0 because neither passes the main threshold.
  return better > kProbThreshold && other > kSecondLookFloor ? better : 0.f;
}

float FaceDetector::decide(const Looks& l) {
  if (const float both = second_look(l.first, l.mirrored); both > 0.f) return both;
  // A face near the camera, which the full-range model scores lower: taken when the
  // second model agrees in both looks.
  const float better = std::max(l.first, l.mirrored), other = std::min(l.first, l.mirrored);
  const float opinion = std::max(l.opinion_first, l.opinion_mirrored);
  const float opinion_other = std::min(l.opinion_first, l.opinion_mirrored);
  // Width 0.45, looks 0.60 and 0.35 and opinions 0.75 and 0.40 fail the first rule but pass here
  // and give 0.60. At width 0.30 the same scores give 0. The width limit is inclusive, the score
  // limits are strict.
  return l.width >= kLargeWidth && better > kLargeThreshold && other > kSecondLookFloor &&
                 opinion > kOpinionThreshold && opinion_other > kSecondLookFloor
             ? better
             : 0.f;
}

namespace {

// These must match the labels decode() writes, which are the column indices of the score output.
constexpr int kFaceColumn = 1, kOpinionColumn = 2;

// The rows of `d` labelled `label`, at their scores.
FaceDetections rows_labelled(const FaceDetections& d, int label) {
  std::vector<int> keep;
  for (size_t i = 0; i < d.size(); ++i)
    if (d.labels[i] == label) keep.push_back(static_cast<int>(i));
  return rows_of(d, std::move(keep), d.probabilities);
}

// The best score of `opinion`'s rows whose box (mirrored back across `mirror_width`
// when it is not 0) overlaps `box` by at least half of their union; 0 when none does.
float best_overlapping(const FaceDetections& opinion, const float* box, float mirror_width) {
  float best = 0.f;
  for (size_t j = 0; j < opinion.size(); ++j) {
    const float* b = opinion.boxes.ptr<float>(static_cast<int>(j));
    const float back[4] = {mirror_width - b[2], b[1], mirror_width - b[0], b[3]};
    // `back` is worked out in either case but used only for a positive `mirror_width`; with 0 its
    // coordinates would be meaningless.
    if (opinion.probabilities[j] > best && overlap(box, mirror_width > 0 ? back : b) >= 0.5)
      best = opinion.probabilities[j];
  }
  return best;
}

}  // namespace

DetectOutcome<FaceDetector::Candidates> FaceDetector::candidates(const cv::Mat& image) const {
  DetectOutcome<Candidates> r;
  // Every candidate above the floor is looked at again in the mirrored picture.
  DetectOutcome<FaceDetections> first = detect_objects(image, kSecondLookFloor);
  if (!first.ok) {
    r.error = first.error;
    return r;
  }
  r.value.found = rows_labelled(first.value, kFaceColumn);
  const FaceDetections& d = r.value.found;
  r.ok = true;
  // Without a candidate in the face column the second run is saved. Boxes of the opinion column
  // alone do not lead to one.
  if (d.size() == 0) return r;
  const FaceDetections opinion = rows_labelled(first.value, kOpinionColumn);
  cv::Mat flipped;
  cv::flip(image, flipped, 1);
  const DetectOutcome<FaceDetections> look = detect_objects(flipped, kSecondLookFloor, 1.0);
  if (!look.ok) {
    r.ok = false;
    r.error = look.error;
    // Emptied so that a failed outcome does not carry candidates that have no looks. `d` refers
    // into this value and must not be used for the old rows afterwards.
    r.value = {};
    return r;
  }
  const FaceDetections mirrored = rows_labelled(look.value, kFaceColumn);
  const FaceDetections mirrored_opinion = rows_labelled(look.value, kOpinionColumn);
  const float w = static_cast<float>(image.cols);
  for (size_t i = 0; i < d.size(); ++i) {
    const float* box = d.boxes.ptr<float>(static_cast<int>(i));
    Looks l;
    l.first = d.probabilities[i];
    l.mirrored = best_overlapping(mirrored, box, w);
    // These boxes come from the unmirrored picture, so a width of 0 is passed to compare them as
    // they are.
    l.opinion_first = best_overlapping(opinion, box, 0.f);
    l.opinion_mirrored = best_overlapping(mirrored_opinion, box, w);
    // A fraction of the picture's width, as decide() expects. It may exceed 1 because boxes are
    // not clipped, and `w` is not zero because an empty picture has already failed in the first
    // look.
    l.width = (box[2] - box[0]) / w;
    r.value.looks.push_back(l);
  }
  return r;
}

DetectOutcome<FaceDetections> FaceDetector::detect_objects(const cv::Mat& image) const {
  DetectOutcome<FaceDetections> r;
  DetectOutcome<Candidates> c = candidates(image);
  if (!c.ok) {
    r.error = c.error;
    return r;
  }
  const FaceDetections& d = c.value.found;
  std::vector<float> scores(d.size());
  std::vector<int> keep;
  for (size_t i = 0; i < d.size(); ++i) {
    // Entry i of the looks belongs to row i of `found`. A rejected row keeps the score 0, but its
    // number never enters `keep`, so it is not copied.
    scores[i] = decide(c.value.looks[i]);
    if (scores[i] > 0.f) keep.push_back(static_cast<int>(i));
  }
  r.ok = true;
  r.value = rows_of(d, std::move(keep), scores);
  return r;
}

DetectOutcome<FaceDetections> FaceDetector::detect_objects(const cv::Mat& image, float threshold) const {
  return detect_objects(image, threshold, iou_threshold);
}

// The single look beneath the public calls: each step returns at its first failure with the
// reason, leaving `ok` unset. The original picture size is noted before the transform because
// decode() needs it to map the boxes back.
DetectOutcome<FaceDetections> FaceDetector::detect_objects(const cv::Mat& image, float threshold,
                                                           double iou) const {
  DetectOutcome<FaceDetections> r;
  if (image.empty() || image.dims != 2) {
    r.error = "not a picture";
    return r;
  }
  const int img_h = image.rows, img_w = image.cols;
  cv::Mat hwc;
  std::string why;
  if (!transform_.apply(image, hwc, &why)) {
    r.error = why;
    return r;
  }
  // Checked before the split, which would otherwise not fill exactly the three planes prepared for
  // it.
  if (hwc.channels() != 3) {
    r.error = "operands could not be broadcast together: the picture has " + std::to_string(hwc.channels()) +
              " channel(s)";
    return r;
  }
  // Channels last -> 1 x 3 x rows x columns, R, G, B planes in order.
  const int dims[] = {1, 3, hwc.rows, hwc.cols};
  cv::Mat tensor(4, dims, CV_32F);
  std::vector<cv::Mat> planes;
  for (int c = 0; c < 3; ++c)
    planes.emplace_back(hwc.rows, hwc.cols, CV_32F, tensor.ptr<float>() + static_cast<size_t>(c) * hwc.total());
  cv::split(hwc, planes);

  RunResult run = inference(tensor);
  if (!run.ok()) {
    r.error = run.error;
    return r;
  }
  if (run.outputs.size() != 2 && run.outputs.size() != 3) {
    r.error = "the face model gave " + std::to_string(run.outputs.size()) + " outputs, expected 2 or 3";
    return r;
  }
  // The outputs are taken by position: scores, boxes, then keypoints if there is a third. An empty
  // Mat tells decode() that there are none.
  return decode(run.outputs[0], run.outputs[1], img_w, img_h, iou, threshold,
                run.outputs.size() == 3 ? run.outputs[2] : cv::Mat());
}

FaceDetector::Input FaceDetector::prepare_input(const cv::Mat& image) const {
  // Built anew for each call, so a change to the public thresholds takes effect at the next one.
  const YOLOv8 steps(input_width_, input_height_, conf_threshold, iou_threshold);
  return steps.prepare_input(image);
}

// Height comes before width here and in the two methods below, the reverse of decode(); swapped
// integers would compile without complaint.
JewelryDetections FaceDetector::process_output(const std::vector<cv::Mat>& output, int img_height,
                                               int img_width) const {
  return YOLOv8(input_width_, input_height_, conf_threshold, iou_threshold)
      .process_output(output, img_height, img_width);
}

std::vector<Box> FaceDetector::extract_boxes(const std::vector<Box>& predictions, int img_height,
                                             int img_width) const {
  return YOLOv8(input_width_, input_height_, conf_threshold, iou_threshold)
      .extract_boxes(predictions, img_height, img_width);
}

std::vector<Box> FaceDetector::rescale_boxes(const std::vector<Box>& boxes, int img_height, int img_width) const {
  return YOLOv8(input_width_, input_height_, conf_threshold, iou_threshold)
      .rescale_boxes(boxes, img_height, img_width);
}

}  // namespace pixorant
