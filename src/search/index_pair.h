#pragma once
// How an index file and the changes beside it read together now, for the writers of
// index_writes.cpp (readers go through read_index_file).

#include <cstdint>
#include <string>

#include "search/index_changes.h"
#include "search/index_layout.h"
#include "search/index_types.h"

namespace pixorant::index_io {

struct PairNow {
  IndexReadStatus status = IndexReadStatus::Failed;  // as read_index_file would answer
  std::string why;
  FileStamps stamps;      // when Ok
  int64_t entries = 0;    // of the whole file, when Ok
  ChangesRead changes;    // Ok when changes stand beside it
  bool apply = false;     // the changes are to be applied (else held by the file already)
  PairState state;        // when Ok
};
PairNow read_pair_now(const std::string& path, int dim);

// The state of a pair whose whole file has `own` as its stamp and the changes at
// `changes_path` beside it (when they read).
PairState state_of(const IndexStamp& own, const ChangesRead& changes);

}  // namespace pixorant::index_io
