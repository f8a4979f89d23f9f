#include "search/search_hit.h"

#include <algorithm>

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
    if (id <= 0) continue;
    const auto it = paths.find(id);
    if (it == paths.end()) {
      if (on_unknown_id) on_unknown_id(id);
      continue;
    }
    const std::string& path = it->second;
    if (std::any_of(taken.begin(), taken.end(), [&](const std::string* p) { return *p == path; })) continue;
    taken.push_back(&path);
    if (score >= percent) hits.push_back(SearchHit{path, round_half_even(score, 3)});
  }
  return hits;
}

RList copies_first(const RList& whole, const RList& subject, double copy_score) {
  RList out;
  for (const SearchHit& h : whole)
    if (h.score >= copy_score) out.push_back(h);
  const size_t copies = out.size();
  for (const SearchHit& h : subject)
    if (std::none_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(copies),
                     [&](const SearchHit& c) { return c.path == h.path; }))
      out.push_back(h);
  return out;
}

}  // namespace pixorant
