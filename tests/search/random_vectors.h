#pragma once
// Random unit vectors for search tests and the query benchmark.

#include <cmath>
#include <random>
#include <vector>

namespace pixorant::test {

// A unit vector of `dim` values with a random direction.
inline std::vector<float> random_unit(std::mt19937& gen, int dim = 512) {
  std::normal_distribution<float> dist;
  std::vector<float> v(static_cast<size_t>(dim));
  double norm = 0;
  for (float& x : v) {
    x = dist(gen);
    norm += static_cast<double>(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

}  // namespace pixorant::test
