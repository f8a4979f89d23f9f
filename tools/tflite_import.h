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
// [1,K,4]. Throws ImportError as above, and when the file is not such a detector.
std::string import_face_detector(const tflite::Model& model);
// The same over several such detectors run side by side on the one input: their
// candidates one after the other (the first model's first), so that the face
// detector's suppression keeps the best box of each face whichever model gave it.
std::string import_face_detectors(const std::vector<const tflite::Model*>& models);

}  // namespace pixorant::modelgen
