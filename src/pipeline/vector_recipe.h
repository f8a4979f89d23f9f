#pragma once
// The program's own rules that shape a stored vector, beside the models. A change to
// any of them makes every stored vector incomparable with new ones: raise its number
// with the change, and galleries scanned before are asked to be scanned again.

namespace pixorant {

// How the reader turns a file into pixels. 2: EXIF orientation applied (1: pixels as stored).
inline constexpr int kReaderOrientationRule = 2;
// The entries of one picture. 3: a picture with subjects keeps its whole-picture vector
// after its crops, made from the picture as a scan of whole pictures reads it (2: from
// the picture at the cap, which a large JPEG's reduced read does not match; 1: a
// picture with subjects was indexed by its crops alone).
inline constexpr int kPictureEntryLayout = 3;
// How a face gallery's entries are made. 3: a picture without a face has none (2: it
// was stored whole through the face-feature model); 2: a chip aligned on the
// detector's eyes, nose and mouth (1: the square on the detector's box).
inline constexpr int kFaceCropRule = 3;
// Which candidates of the face detector are faces (models/face_detector.h). 3: a large
// candidate is a face at a lower score also when the short-range model finds it (2:
// the better of the picture's and its mirror's look above 0.68 and the other above
// 0.30; 1: the mean of both looks above 0.60 when the first was within 0.10 of it).
// Galleries recorded before this rule was among the recorded ones had rule 1 or 2.
inline constexpr int kFaceDetectionRule = 3;

}  // namespace pixorant
