#pragma once
// The hit list of one query: the best hit of each picture path, best first.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/text_forms.h"

namespace pixorant {

struct SearchHit {
  std::string path;  // the picture's path as stored in its record
  double score = 0;  // cosine similarity in percent, rounded half to even at 3 decimals
  bool operator==(const SearchHit&) const = default;
};

// `r_list`: highest similarity first, one item per path, every unrounded score at
// least the threshold, at most TOP_K items.
using RList = std::vector<SearchHit>;

// {"path": ..., "score": ...} in that key order, and a list of them.
ordered_json to_json(const SearchHit& hit);
ordered_json to_json(const RList& hits);

// Turns the positions of one search row into hits. `sims` and `ids` are the index's
// answer, best first (-1 where the index had no more entries); `paths` maps record
// ids to stored paths (ids without a record are absent). A path is decided at its
// first (best) position only; the threshold is tested on the unrounded score and
// equality keeps the hit. `on_unknown_id` is told every id that has no path.
RList score_hits(const std::vector<float>& sims, const std::vector<int64_t>& ids,
                 const std::unordered_map<int64_t, std::string>& paths, double percent,
                 const std::function<void(int64_t)>& on_unknown_id = {});

// A subject's hits with the copies of its whole query picture among them. `whole` is
// the query picture's own whole-picture search; its hits scoring `copy_score` or
// more are that picture (changed a little), which holds the subject whatever the
// detector cut from it or from the copy, so they join the subject's hits even where
// the subject search missed them. Each picture is listed once, at the higher of its
// copy and subject scores, best first: copies lead by their own scores.
RList copies_first(const RList& whole, const RList& subject, double copy_score);

// The whole-picture score from which a hit is a copy of the query picture: above
// the best other picture that any changed copy of the tuning pictures met in a
// gallery scanned with subjects (69.1), with a margin (the engine bench prints it).
inline constexpr double kCopyScore = 75.0;

}  // namespace pixorant
