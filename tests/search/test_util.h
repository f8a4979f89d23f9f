#pragma once
// Small fixtures shared by the search tests: temporary folders and synthetic vectors.

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pixorant::test {

using TempDir = testsupport::TempDir;

// The unit vector along axis `i` of 512.
inline std::vector<float> axis(int i, int dim = 512) {
  std::vector<float> v(static_cast<size_t>(dim), 0.0f);
  v[static_cast<size_t>(i)] = 1.0f;
  return v;
}

// (1/2, 1/2, 1/2, 1/2, 0, ...): its cosine with the first axis is exactly 0.5.
inline std::vector<float> half4(int dim = 512) {
  std::vector<float> v(static_cast<size_t>(dim), 0.0f);
  for (int i = 0; i < 4; ++i) v[static_cast<size_t>(i)] = 0.5f;
  return v;
}

// A vector whose cosine with the first axis is `c` (0 <= c <= 1), rest on axis 1.
inline std::vector<float> at_cosine(double c, int dim = 512) {
  std::vector<float> v(static_cast<size_t>(dim), 0.0f);
  v[0] = static_cast<float>(c);
  v[1] = static_cast<float>(std::sqrt(1.0 - c * c));
  return v;
}

}  // namespace pixorant::test
