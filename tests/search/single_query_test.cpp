// One query searched on the calling thread alone gives exactly what a team of
// threads gives, and leaves the caller's thread setting as it was.
#include <gtest/gtest.h>
#include <faiss/utils/distances.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <vector>

#include "search/faiss_retrieval.h"
#include "search/index_files.h"

#include "random_vectors.h"

using namespace pixorant;
using pixorant::test::random_unit;

namespace {

struct Case {
  int entries;
  int64_t top_k;
  bool with_copies;  // equal vectors under different ids: ties in the order
};

class SingleQueryTest : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(SingleQueryTest, SameIdsAndScoresAsManyThreads) {
  const Case c = GetParam();
  std::mt19937 gen(7 + c.entries);
  IndexPtr index = new_index(512);
  std::vector<int64_t> ids;
  std::vector<std::vector<float>> data;
  for (int i = 0; i < c.entries; ++i) {
    ids.push_back(1000 + 3 * i);
    if (c.with_copies && i % 4 != 0) data.push_back(data.back());
    else data.push_back(random_unit(gen, 512));
  }
  ASSERT_TRUE(make_index_ip(*index, ids, data));

  for (int q = 0; q < 5; ++q) {
    // A query near a stored vector, so that the top holds close and tied scores.
    std::vector<float> query = data[static_cast<size_t>(q * 7 % c.entries)];
    const std::vector<float> noise = random_unit(gen, 512);
    for (size_t j = 0; j < query.size(); ++j) query[j] = 2.0f * query[j] + 0.1f * noise[j];

    // What the index gives with a team of threads on the normalised query.
    std::vector<float> normalised = query;
    faiss::fvec_renorm_L2(512, 1, normalised.data());
    const int64_t k = std::min<int64_t>(c.top_k, c.entries);
    std::vector<float> team_sims(static_cast<size_t>(k));
    std::vector<faiss::Index::idx_t> team_ids(static_cast<size_t>(k));
    omp_set_num_threads(8);
    index->search(1, normalised.data(), k, team_sims.data(), team_ids.data());

    std::vector<float> sims;
    std::vector<int64_t> got;
    std::string error;
    ASSERT_TRUE(search_first_row(*index, {query}, c.top_k, sims, got, &error)) << error;
    EXPECT_EQ(omp_get_max_threads(), 8) << "the caller's thread setting is put back";
    ASSERT_EQ(got.size(), team_ids.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], team_ids[i]) << "rank " << i;
      EXPECT_EQ(sims[i], team_sims[i]) << "rank " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Indexes, SingleQueryTest,
                         ::testing::Values(Case{50, 120, false}, Case{3000, 120, false}, Case{3000, 10, true},
                                           Case{20000, 120, true}));
