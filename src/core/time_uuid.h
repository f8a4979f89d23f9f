#pragma once
// Time-based UUIDs (version 1) as 32 lower-case hex digits without hyphens: the
// names of the pictures the window writes to the temporary folder.

#include <string>

namespace pixorant {

// A new version-1 UUID: 100 ns ticks since 1582-10-15, a clock sequence and a
// random node id of this process (multicast bit set, as for a node without a
// hardware address). Successive calls in a process never repeat, also from several
// threads and when the clock stands still or steps back.
std::string uuid1_hex();

}  // namespace pixorant
