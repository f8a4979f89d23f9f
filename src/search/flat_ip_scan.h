#pragma once
// One query against an IndexIDMap over a flat inner-product index, answered by one
// vectorised pass over the stored vectors instead of faiss' scan, with exactly what
// faiss' own search gives: the same ids in the same order and the same scores to the
// last bit.
//
// The pass only bounds every score (its sum and a bound of its rounding error);
// the entries that can reach the top are scored again with faiss' own inner
// product and ordered by faiss' own heap. Where that cannot settle the answer
// exactly (an equal score across the k-th place, a machine without AVX2/FMA, another
// index kind, fewer entries than k) it declines and the caller runs faiss' search.

#include <faiss/Index.h>

#include <cstdint>

namespace pixorant {

// The `k` best inner products of `query` (index.d values) in `index`: `sims` and
// `ids` (k each), best first, exactly as index.search(1, query, k, sims, ids) writes
// them. False, with nothing written, where the answer is left to faiss' search.
bool search_flat_ip_exactly(const faiss::Index& index, const float* query, int64_t k, float* sims, int64_t* ids);

}  // namespace pixorant
