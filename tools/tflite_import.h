#pragma once
// Turns a TensorFlow Lite face detector of the single-shot kind (a square input,
// box regressors and face scores over a fixed anchor set) into an ONNX graph the
// inference engine runs: the operators of the file one by one, channels-first,
// and around them the program's face detector layout.

#include <stdexcept>
#include <string>
#include <vector>

#include "import_common.h"
#include "tflite_model.h"

namespace pixorant::modelgen {

// The fixed anchor set of a single-shot detector whose anchors all have the same
// size: one feature map per distinct stride, `per_layer` anchors per cell for each
// layer of that stride, centred in their cells.
struct AnchorRule {
  int input_size = 0;
  std::vector<int> strides;
  int per_layer = 1;
};
struct AnchorCentre {
  float x = 0, y = 0;  // fractions of the square input
};
std::vector<AnchorCentre> ssd_anchors(const AnchorRule& rule);

// The anchor rules of the two published face detectors, known by their input size:
// 128 (short range, 896 anchors) and 192 (full range, 2304 anchors). Throws
// std::invalid_argument for any other size.
AnchorRule face_anchor_rule(int input_size);

// The operators' graph alone: input "input" [1,3,S,S] holding what the file's
// input holds (channels first), and the file's outputs under their own names and
// shapes (for a face detector: regressors [1,K,16] and scores before the sigmoid
// [1,K,1]). Throws ImportError naming any operator, activation or layout it does
// not take.
std::string import_tflite_graph(const tflite::Model& model);

// The face detector: input "input" [1,3,480,640] holding (v - 127) / 128; the
// picture is brought to the model's range, scaled into the square input keeping its
// aspect (centred, the rest filled with the model's zero, mid grey) and run; the
// regressors are decoded on the anchors into corner boxes as fractions of the
// 640 x 480 picture. Outputs "scores" [1,K,2] (background, face) and "boxes"
// [1,K,4], then, when the regressors hold them, "keypoints" [1,K,12]: the six
// (x, y) points of each face (eyes, nose tip, mouth, ears) in canvas pixels.
// Throws ImportError as above, and when the file is not such a detector.
//
// How the canvas reaches a square input whose side is no whole fraction of 640:
// averaged by the largest whole factor, then either resampled bilinearly or
// area-averaged the rest of the way. Area averaging lets every canvas pixel count
// the same, so that a resized or recompressed copy of a picture moves the scores
// less (bench/face_detector_bench --edits).
enum class FaceSampling { Bilinear, Area };
std::string import_face_detector(const tflite::Model& model, FaceSampling sampling = FaceSampling::Area);
// The same over several such detectors run side by side on the one input: their
// candidates one after the other (the first model's first), so that the face
// detector's suppression keeps the best box of each face whichever model gave it.
std::string import_face_detectors(const std::vector<const tflite::Model*>& models,
                                  FaceSampling sampling = FaceSampling::Area);
// The face detector as shipped: the first model's candidates score in column 1 of
// "scores" and every further model's in a column of its own (2, ...), 0 in the
// others, so that the detector can take a second model's opinion of the first one's
// candidates without counting its candidates as faces ("scores" [1,K,1+models]).
std::string import_face_detector_with_opinions(const std::vector<const tflite::Model*>& models,
                                               FaceSampling sampling = FaceSampling::Area);

}  // namespace pixorant::modelgen
