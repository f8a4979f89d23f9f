#pragma once
// Whether the installed face detector is the empty default one that the model
// generator (tools/) makes, which finds no face: the face tool tells the user so,
// without linking the generator itself.

#include <filesystem>

namespace pixorant {

// The producer name the generator writes into every model it makes.
inline constexpr const char* kGeneratedModelProducer = "pixorant-modelgen";
// The graph name of its default face detector, which answers no face at all.
inline constexpr const char* kEmptyFaceDetectorGraph = "pixorant_empty_face_detector";

// True when the installed face model is the default one the model tool makes, which
// finds no face; `folder` is the installation folder (the current one when empty).
// Slow (decrypts the model); call off the GUI thread.
bool installed_face_model_is_default(const std::filesystem::path& folder = {});

}  // namespace pixorant
