#pragma once
// Small detector models made by the tests: they answer coloured squares, so that a
// forward pass has something known to find.

#include <filesystem>
#include <string>
#include <string_view>

namespace pixorant::testmodels {

// Product detector layout (1x3x416x416 -> 1x3549x18). Only the stride-32 cells
// respond: each predicts its own cell box (centre at the cell's middle, 32 x 32).
// A reddish cell scores in class 3, a greenish cell in class 5, grey scores
// nothing. `anchors` other than 3549 make a model of the wrong layout.
std::string product_model(int anchors = 3549);

// Jewelry detector layout (1x3xHxW -> 1x6x(cells)), stride-32 cells: red cells
// score as "big" (class 0), green cells as "small" (class 1); each candidate is
// its own cell box in input pixels.
std::string jewelry_model(int in_h, int in_w);

// Face detector layout (1x3x480x640 holding (v - 127) / 128 -> scores 1x300x2 and
// boxes 1x300x4): one candidate per stride-32 cell, its box the cell in fractions
// of the picture; a red cell scores as a face (column 1).
std::string face_model();

// Writes `plain` as one Fernet token under `key` to `path`.
void write_encrypted(const std::filesystem::path& path, std::string_view plain, std::string_view key);

// A fresh folder under the temporary directory, removed with the object; the
// installation key file inside it is made the process's key file.
class TempInstall {
 public:
  TempInstall();
  ~TempInstall();
  const std::filesystem::path& dir() const { return dir_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

}  // namespace pixorant::testmodels
