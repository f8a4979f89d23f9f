// Time of one query against flat indexes of 10,000, 100,000 and (with --million)
// 1,000,000 vectors: the program's search beside bare faiss on the same index, in
// the same run. Not a test: it prints what it measured.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <faiss/utils/distances.h>
#include <omp.h>

#include "search/faiss_retrieval.h"
#include "search/index_files.h"

#include "random_vectors.h"

using namespace pixorant;
using pixorant::test::random_unit;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double ms_per_call(int calls, F&& fn) {
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) fn(i);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  // --alone: the program's search only (faiss' idle threads of the bare search spin
  // for a while after each call and slow whatever runs next).
  bool million = false, alone = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--million") == 0) million = true;
    if (std::strcmp(argv[i], "--alone") == 0) alone = true;
  }
  std::vector<int> sizes{10000, 100000};
  if (million) sizes.push_back(1000000);
  std::mt19937 gen(12345);
  constexpr int64_t kTopK = 120;
  for (int n : sizes) {
    IndexPtr index = new_index(512);
    std::vector<int64_t> ids(static_cast<size_t>(n));
    std::vector<std::vector<float>> vectors;
    vectors.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      ids[static_cast<size_t>(i)] = i + 1;
      vectors.push_back(random_unit(gen));
    }
    std::string error;
    if (!make_index_ip(*index, ids, vectors, &error)) {
      std::fprintf(stderr, "index: %s\n", error.c_str());
      return 1;
    }
    vectors.clear();
    std::vector<std::vector<std::vector<float>>> queries;
    for (int q = 0; q < 64; ++q) queries.push_back({random_unit(gen)});
    const int calls = n >= 1000000 ? 20 : n >= 100000 ? 100 : 400;

    std::vector<float> sims;
    std::vector<int64_t> got;
    std::vector<float> bare_sims(kTopK);
    std::vector<faiss::Index::idx_t> bare_ids(kTopK);
    auto ours = [&](int i) { search_first_row(*index, queries[static_cast<size_t>(i) % queries.size()], kTopK, sims, got, nullptr); };
    auto bare = [&](int i) {
      index->search(1, queries[static_cast<size_t>(i) % queries.size()].front().data(), kTopK, bare_sims.data(),
                    bare_ids.data());
    };
    ours(0);
    if (alone) {
      std::printf("query, index of %d vectors: %.3f ms/query\n", n, ms_per_call(calls, ours));
      continue;
    }
    // The previous single-query search: faiss' own scan on this thread alone.
    std::vector<float> normalised(512);
    auto faiss_scan = [&](int i) {
      const int before = omp_get_max_threads();
      omp_set_num_threads(1);
      normalised = queries[static_cast<size_t>(i) % queries.size()].front();
      faiss::fvec_renorm_L2(512, 1, normalised.data());
      index->search(1, normalised.data(), kTopK, bare_sims.data(), bare_ids.data());
      omp_set_num_threads(before);
    };
    bare(0);
    faiss_scan(0);
    // Alternating rounds, so that a busy spell of the machine falls on all.
    double ours_ms = 0, bare_ms = 0, scan_ms = 0;
    for (int round = 0; round < 3; ++round) {
      ours_ms += ms_per_call(calls, ours) / 3;
      scan_ms += ms_per_call(calls, faiss_scan) / 3;
      bare_ms += ms_per_call(calls, bare) / 3;
    }
    std::printf("query, index of %d vectors: %.3f ms/query (faiss' scan on one thread %.3f, bare faiss %.3f ms/query)\n",
                n, ours_ms, scan_ms, bare_ms);
    if (n == 100000) std::printf("ratio query/faiss at 100000: %.3f\n", ours_ms / bare_ms);
    std::fflush(stdout);
  }
  return 0;
}
