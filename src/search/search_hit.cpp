/*
 * Builds the hit list of a query in two stages. score_hits turns one index row into paths with
 * percentage scores, and copies_first merges two such lists into one. Both keep the first entry of
 * a path and rely on it: the first stage because its input comes best first, the second through a
 * map from path to output position. The to_json pair serialises the result.
 */
#include "search/search_hit.h"

#include <algorithm>
#include <string_view>

namespace pixorant {

ordered_json to_json(const SearchHit& hit) {
  ordered_json j = ordered_json::object();
  j["path"] = hit.path;
  j["score"] = hit.score;
  return j;
}

ordered_json to_json(const RList& hits) {
  ordered_json j = ordered_json::array();
  for (const auto& h : hits) j.push_back(to_json(h));
  return j;
}

RList score_hits(const std::vector<float>& sims, const std::vector<int64_t>& ids,
                 const std::unordered_map<int64_t, std::string>& paths, double percent,
                 const std::function<void(int64_t)>& on_unknown_id) {
  RList hits;
  std::vector<const std::string*> taken;
  const size_t n = std::min(sims.size(), ids.size());
  for (size_t i = 0; i < n; ++i) {
    const double score = static_cast<double>(sims[i]) * 100.0;
    const int64_t id = ids[i];
    // Skips the -1 padding of a short index answer without reporting it as an unknown id.
    if (id <= 0) continue;
    const auto it = paths.find(id);
    if (it == paths.end()) {
      if (on_unknown_id) on_unknown_id(id);
      continue;
    }
    const std::string& path = it->second;
    if (std::any_of(taken.begin(), taken.end(), [&](const std::string* p) { return *p == path; })) continue;
    // The path is taken before the threshold test, so a later, lower position cannot list it
    // again.
    taken.push_back(&path);
    // A similarity of 0.4999999 gives 49.99999, which fails a threshold of 50 although it would
    // round to 50.0.
    if (score >= percent) hits.push_back(SearchHit{path, round_half_even(score, 3)});
  }
  return hits;
}

RList copies_first(const RList& whole, const RList& subject, double copy_score) {
  RList out;
  // The keys view strings inside the two input lists, not `out`, so growth of `out` cannot leave
  // them dangling.
  std::unordered_map<std::string_view, size_t> at;
  for (const SearchHit& h : whole)
    if (h.score >= copy_score && at.emplace(h.path, out.size()).second) out.push_back(h);
  for (const SearchHit& h : subject) {
    const auto [it, added] = at.emplace(h.path, out.size());
    if (added) out.push_back(h);
    else out[it->second].score = std::max(out[it->second].score, h.score);
  }
  // One order for the whole list: a copy ranks by its own score like any hit, and
  // at an equal score ahead of the subject's hits.
  std::stable_sort(out.begin(), out.end(), [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
  return out;
}

}  // namespace pixorant
