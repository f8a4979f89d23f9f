// One query searched on the calling thread alone gives exactly what a team of
// threads gives, and leaves the caller's thread setting as it was; the vectorised
// pass gives exactly faiss' answer or leaves the query to faiss.
#include <gtest/gtest.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexIDMap.h>
#include <faiss/utils/distances.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "search/faiss_retrieval.h"
#include "search/flat_ip_scan.h"
#include "search/index_files.h"

#include "random_vectors.h"

using namespace pixorant;
using pixorant::test::random_unit;

namespace {

enum class Copies {
  None,
  Exact,  // equal vectors under different ids: equal scores
  Near,   // vectors one last bit apart: scores a rounding apart
  AllNear,  // every vector a few last bits from one: all scores roundings apart
};

struct Case {
  int entries;
  int64_t top_k;
  Copies copies;
};

class SingleQueryTest : public ::testing::TestWithParam<Case> {};

// Groups of four entries: a random vector, then three copies of it (exact or with
// one value moved by its last bit).
std::vector<std::vector<float>> stored_vectors(std::mt19937& gen, const Case& c) {
  std::vector<std::vector<float>> data;
  if (c.copies == Copies::AllNear) {
    const std::vector<float> base = random_unit(gen, 512);
    std::normal_distribution<float> nudge(0.0f, 2e-6f);
    for (int i = 0; i < c.entries; ++i) {
      data.push_back(base);
      for (float& v : data.back()) v += nudge(gen);
    }
    return data;
  }
  for (int i = 0; i < c.entries; ++i) {
    if (c.copies == Copies::None || i % 4 == 0) {
      data.push_back(random_unit(gen, 512));
      continue;
    }
    data.push_back(data.back());
    if (c.copies == Copies::Near) {
      float& v = data.back()[static_cast<size_t>(i * 37 % 512)];
      v = std::nextafter(v, i % 2 ? 1.0f : -1.0f);
    }
  }
  return data;
}

// A query near a stored vector, so that the top holds close and tied scores.
std::vector<float> query_near(std::mt19937& gen, const std::vector<std::vector<float>>& data, int q) {
  const std::vector<float> noise = random_unit(gen, 512);
  if (data.empty()) return noise;
  std::vector<float> query = data[static_cast<size_t>(q * 7) % data.size()];
  for (size_t j = 0; j < query.size(); ++j) query[j] = 2.0f * query[j] + 0.1f * noise[j];
  return query;
}

// Named by their fields: the bytes of the struct (padding included) make no stable name.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  static const char* const kinds[] = {"distinct", "exact_copies", "near_copies", "all_near"};
  return std::to_string(info.param.entries) + "_top" + std::to_string(info.param.top_k) + "_" +
         kinds[static_cast<int>(info.param.copies)];
}

IndexPtr index_of(const std::vector<std::vector<float>>& data) {
  IndexPtr index = new_index(512);
  std::vector<int64_t> ids;
  for (size_t i = 0; i < data.size(); ++i) ids.push_back(1000 + 3 * static_cast<int64_t>(i));
  if (!data.empty()) EXPECT_TRUE(make_index_ip(*index, ids, data));
  return index;
}

}  // namespace

TEST_P(SingleQueryTest, SameIdsAndScoresAsManyThreads) {
  const Case c = GetParam();
  std::mt19937 gen(7 + c.entries);
  const std::vector<std::vector<float>> data = stored_vectors(gen, c);
  IndexPtr index = index_of(data);

  for (int q = 0; q < 5; ++q) {
    const std::vector<float> query = query_near(gen, data, q);

    // What the index gives with a team of threads on the normalised query.
    std::vector<float> normalised = query;
    faiss::fvec_renorm_L2(512, 1, normalised.data());
    // An empty index still answers one filler.
    const int64_t k = std::min<int64_t>(c.top_k, std::max(c.entries, 1));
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

// Where the pass answers, its answer is faiss' own, rank for rank and bit for bit;
// on indexes without equal scores it always answers.
TEST_P(SingleQueryTest, VectorisedPassGivesFaissAnswerOrLeavesIt) {
  const Case c = GetParam();
  std::mt19937 gen(11 + c.entries);
  const std::vector<std::vector<float>> data = stored_vectors(gen, c);
  IndexPtr index = index_of(data);
  omp_set_num_threads(1);
  int answered = 0;
  const int queries = c.copies == Copies::AllNear ? 40 : 8;
  for (int q = 0; q < queries; ++q) {
    std::vector<float> query = query_near(gen, data, q);
    faiss::fvec_renorm_L2(512, 1, query.data());
    const int64_t k = std::min<int64_t>(c.top_k, c.entries);
    if (k == 0) {
      std::vector<float> sims(1);
      std::vector<int64_t> ids(1);
      EXPECT_FALSE(search_flat_ip_exactly(*index, query.data(), 1, sims.data(), ids.data()));
      continue;
    }
    std::vector<float> faiss_sims(static_cast<size_t>(k));
    std::vector<faiss::Index::idx_t> faiss_ids(static_cast<size_t>(k));
    index->search(1, query.data(), k, faiss_sims.data(), faiss_ids.data());
    std::vector<float> sims(static_cast<size_t>(k));
    std::vector<int64_t> ids(static_cast<size_t>(k));
    if (!search_flat_ip_exactly(*index, query.data(), k, sims.data(), ids.data())) continue;
    ++answered;
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(ids[i], faiss_ids[i]) << "query " << q << ", rank " << i;
      EXPECT_EQ(sims[i], faiss_sims[i]) << "query " << q << ", rank " << i;
    }
    // More than the index holds is left to faiss (it fills the rest).
    std::vector<float> more_sims(static_cast<size_t>(c.entries + 1));
    std::vector<int64_t> more_ids(more_sims.size());
    EXPECT_FALSE(search_flat_ip_exactly(*index, query.data(), c.entries + 1, more_sims.data(), more_ids.data()));
  }
  if (c.copies == Copies::None && c.entries > 0) EXPECT_EQ(answered, 8);
  if (c.copies == Copies::AllNear) EXPECT_GT(answered, 0) << "near ties at the last place are answered too";
  omp_set_num_threads(8);
}

INSTANTIATE_TEST_SUITE_P(
    Indexes, SingleQueryTest,
    ::testing::Values(Case{0, 10, Copies::None}, Case{50, 120, Copies::None}, Case{50, 10, Copies::Exact},
                      Case{3000, 120, Copies::None}, Case{3000, 10, Copies::Exact}, Case{3000, 120, Copies::Near},
                      Case{20000, 120, Copies::Exact}, Case{20000, 10, Copies::None},
                      Case{20000, 120, Copies::Near}, Case{20000, 99, Copies::Exact},
                      Case{300, 10, Copies::AllNear}, Case{300, 120, Copies::AllNear}),
    case_name);

// Equal scores across the k-th place: which one faiss keeps depends on its scan, so
// the pass leaves the query to faiss.
TEST(VectorisedPass, LeavesEqualScoresAtTheLastPlaceToFaiss) {
  std::mt19937 gen(5);
  std::vector<std::vector<float>> data;
  for (int i = 0; i < 40; ++i) data.push_back(random_unit(gen, 512));
  data[17] = data[9];
  IndexPtr index = index_of(data);
  std::vector<float> sims(2);
  std::vector<int64_t> ids(2);
  EXPECT_FALSE(search_flat_ip_exactly(*index, data[9].data(), 1, sims.data(), ids.data()));
  // With both in the answer the order is settled (position breaks the tie), as faiss'.
  ASSERT_TRUE(search_flat_ip_exactly(*index, data[9].data(), 2, sims.data(), ids.data()));
  std::vector<float> faiss_sims(2);
  std::vector<faiss::Index::idx_t> faiss_ids(2);
  index->search(1, data[9].data(), 2, faiss_sims.data(), faiss_ids.data());
  EXPECT_EQ(ids, (std::vector<int64_t>(faiss_ids.begin(), faiss_ids.end())));
  EXPECT_EQ(sims, faiss_sims);
  EXPECT_EQ(sims[0], sims[1]);
}

// Only an id map over a flat inner-product index is answered by the pass.
TEST(VectorisedPass, OtherIndexKindsAreLeftToFaiss) {
  std::mt19937 gen(3);
  std::vector<float> flat_data;
  for (int i = 0; i < 30; ++i) {
    const std::vector<float> v = random_unit(gen, 512);
    flat_data.insert(flat_data.end(), v.begin(), v.end());
  }
  const std::vector<float> query = random_unit(gen, 512);
  std::vector<float> sims(5);
  std::vector<int64_t> ids(5);

  faiss::IndexFlatIP bare_ip(512);
  bare_ip.add(30, flat_data.data());
  EXPECT_FALSE(search_flat_ip_exactly(bare_ip, query.data(), 5, sims.data(), ids.data()));

  faiss::IndexFlatL2 l2(512);
  faiss::IndexIDMap l2_map(&l2);
  std::vector<faiss::Index::idx_t> l2_ids(30);
  for (int i = 0; i < 30; ++i) l2_ids[static_cast<size_t>(i)] = 7 * i;
  l2_map.add_with_ids(30, flat_data.data(), l2_ids.data());
  EXPECT_FALSE(search_flat_ip_exactly(l2_map, query.data(), 5, sims.data(), ids.data()));
}
