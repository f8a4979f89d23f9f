#include "search/flat_ip_scan.h"

#include <faiss/IndexFlat.h>
#include <faiss/IndexIDMap.h>
#include <faiss/utils/Heap.h>
#include <faiss/utils/distances.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

namespace pixorant {

namespace {

__attribute__((target("avx2,fma"))) float sum_lanes(__m256 v) {
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 quarter = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(quarter, _mm_movehdup_ps(quarter)));
}

// For each of the `n` rows of `x` (d values each, d a multiple of 8): the inner
// product with `q` and the sum of |q_i x_i| (what bounds its rounding error). Four
// rows at a time share the loads of the query; the pass is bound by memory.
__attribute__((target("avx2,fma"))) void scan_rows(const float* q, const float* x, size_t n, size_t d,
                                                    float* dots, float* abs_dots) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const float* r = x + j * d;
    // The rows two blocks ahead: the hardware's own prefetch alone leaves about a
    // fifth of the time waiting on memory.
    if (j + 12 <= n)
      for (size_t p = 0; p < 4 * d; p += 16) _mm_prefetch(reinterpret_cast<const char*>(r + 8 * d + p), _MM_HINT_T0);
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    __m256 s0 = a0, s1 = a0, s2 = a0, s3 = a0;
    for (size_t i = 0; i < d; i += 8) {
      const __m256 qv = _mm256_loadu_ps(q + i);
      const __m256 qa = _mm256_andnot_ps(sign, qv);
      const __m256 x0 = _mm256_loadu_ps(r + i), x1 = _mm256_loadu_ps(r + d + i);
      const __m256 x2 = _mm256_loadu_ps(r + 2 * d + i), x3 = _mm256_loadu_ps(r + 3 * d + i);
      a0 = _mm256_fmadd_ps(qv, x0, a0);
      a1 = _mm256_fmadd_ps(qv, x1, a1);
      a2 = _mm256_fmadd_ps(qv, x2, a2);
      a3 = _mm256_fmadd_ps(qv, x3, a3);
      s0 = _mm256_fmadd_ps(qa, _mm256_andnot_ps(sign, x0), s0);
      s1 = _mm256_fmadd_ps(qa, _mm256_andnot_ps(sign, x1), s1);
      s2 = _mm256_fmadd_ps(qa, _mm256_andnot_ps(sign, x2), s2);
      s3 = _mm256_fmadd_ps(qa, _mm256_andnot_ps(sign, x3), s3);
    }
    dots[j] = sum_lanes(a0), dots[j + 1] = sum_lanes(a1), dots[j + 2] = sum_lanes(a2), dots[j + 3] = sum_lanes(a3);
    abs_dots[j] = sum_lanes(s0), abs_dots[j + 1] = sum_lanes(s1);
    abs_dots[j + 2] = sum_lanes(s2), abs_dots[j + 3] = sum_lanes(s3);
  }
  for (; j < n; ++j) {
    const float* r = x + j * d;
    __m256 a = _mm256_setzero_ps(), s = a;
    for (size_t i = 0; i < d; i += 8) {
      const __m256 qv = _mm256_loadu_ps(q + i);
      const __m256 xv = _mm256_loadu_ps(r + i);
      a = _mm256_fmadd_ps(qv, xv, a);
      s = _mm256_fmadd_ps(_mm256_andnot_ps(sign, qv), _mm256_andnot_ps(sign, xv), s);
    }
    dots[j] = sum_lanes(a);
    abs_dots[j] = sum_lanes(s);
  }
}

bool has_avx2_fma() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

}  // namespace

bool search_flat_ip_exactly(const faiss::Index& index, const float* query, int64_t k, float* sims, int64_t* ids) {
  const auto* map = dynamic_cast<const faiss::IndexIDMap*>(&index);
  if (!map || !has_avx2_fma()) return false;
  const auto* flat = dynamic_cast<const faiss::IndexFlat*>(map->index);
  if (!flat || flat->metric_type != faiss::METRIC_INNER_PRODUCT) return false;
  const auto n = static_cast<size_t>(flat->ntotal);
  const auto d = static_cast<size_t>(flat->d);
  if (k <= 0 || static_cast<size_t>(k) > n || d == 0 || d % 8 != 0 || map->ntotal != flat->ntotal ||
      map->id_map.size() != n || flat->codes.size() != n * d * sizeof(float))
    return false;
  const float* x = flat->get_xb();
  const auto kk = static_cast<size_t>(k);

  thread_local std::vector<float> dots, abs_dots;
  dots.resize(n);
  abs_dots.resize(n);
  scan_rows(query, x, n, d, dots.data(), abs_dots.data());

  // Any float sum of d products, in any order (this pass's or faiss'), is within
  // gamma * sum|q_i x_i| of the true value, gamma = d u / (1 - d u); the two differ
  // by twice that at most. The margin doubles it again for the rounding of the
  // computed sum|q_i x_i| itself and of the bound, and adds a floor for underflow.
  const double u = std::ldexp(1.0, -24);
  const double gamma = static_cast<double>(d) * u / (1.0 - static_cast<double>(d) * u);
  const double scale = 4.0 * gamma;
  const double tiny = 1e-35 * static_cast<double>(d);
  auto margin = [&](size_t j) { return scale * static_cast<double>(abs_dots[j]) + tiny; };

  // `low`: the k-th largest lower bound; the k-th best true score is at least that,
  // so an entry whose upper bound is below it cannot be in the answer.
  std::priority_queue<double, std::vector<double>, std::greater<double>> lowest_of_best;
  for (size_t j = 0; j < n; ++j) {
    if (!std::isfinite(dots[j]) || !std::isfinite(abs_dots[j])) return false;
    const double lower = static_cast<double>(dots[j]) - margin(j);
    if (lowest_of_best.size() < kk) {
      lowest_of_best.push(lower);
    } else if (lower > lowest_of_best.top()) {
      lowest_of_best.pop();
      lowest_of_best.push(lower);
    }
  }
  const double low = lowest_of_best.top();

  // The candidates scored as faiss scores them.
  thread_local std::vector<std::pair<float, int64_t>> found;
  found.clear();
  for (size_t j = 0; j < n; ++j)
    if (static_cast<double>(dots[j]) + margin(j) >= low)
      found.emplace_back(faiss::fvec_inner_product(query, x + j * d, d), static_cast<int64_t>(j));
  if (found.size() < kk) return false;
  auto better = [](const std::pair<float, int64_t>& a, const std::pair<float, int64_t>& b) {
    return a.first > b.first;
  };
  std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(kk - 1), found.end(), better);
  const float kth = found[kk - 1].first;
  // Which of several equal scores at the k-th place faiss keeps depends on the
  // order of its whole scan: left to faiss.
  for (size_t i = kk; i < found.size(); ++i)
    if (found[i].first == kth) return false;

  // Exactly the k best: ordered by faiss' heap (score, then position for equal ones).
  using Heap = faiss::CMin<float, int64_t>;
  for (size_t i = 0; i < kk; ++i) faiss::heap_push<Heap>(i + 1, sims, ids, found[i].first, found[i].second);
  faiss::heap_reorder<Heap>(kk, sims, ids);
  for (size_t i = 0; i < kk; ++i) ids[i] = map->id_map[static_cast<size_t>(ids[i])];
  return true;
}

}  // namespace pixorant
