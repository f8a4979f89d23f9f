#pragma once
// The program's stored text forms: one JSON writer and reader for every JSON text
// the program stores or compares (thumbnail metadata, settings values, feature
// vectors, progress reports), decimal rounding, and time texts.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pixorant {

using ordered_json = nlohmann::ordered_json;

// Writes `value` with ", " between items and ": " after keys, member order kept,
// every character outside space..tilde as a lower-case \uXXXX escape (surrogate
// pairs above U+FFFF), NaN/Infinity/-Infinity for non-finite floats, and floats in
// their shortest round-trip form ("412.0", "1e-05", "1e+16").
std::string json_dumps(const ordered_json& value);

// Reads what json_dumps writes (and any standard JSON), including NaN, Infinity
// and -Infinity. Returns nullopt on malformed text; `error` receives the reason.
std::optional<ordered_json> json_loads(std::string_view text, std::string* error = nullptr);

// The shortest text that reads back as `value`, in the form the writer uses.
std::string float_repr(double value);
// The same for a 32-bit value: the shortest text that reads back as that float
// (0.95f gives "0.95", not the digits of its double widening).
std::string float_repr(float value);

// Rounds half to even at `ndigits` decimals, judged on the exact binary value
// (so 2.675 rounds to 2.67, 0.125 to 0.12).
double round_half_even(double value, int ndigits);

// "%Y-%m-%d %H:%M:%S" in local time.
std::string local_time_text(std::time_t t);
std::string local_time_text(std::chrono::system_clock::time_point t);
std::string now_text();
// Parses a local time text of the form above; nullopt when it does not match.
std::optional<std::time_t> parse_local_time_text(std::string_view text);

// A duration as "H:MM:SS", with "N day(s), " in front when it spans days and
// ".ffffff" behind when it has a fraction of a second: "0:01:23", "1 day, 1:01:01".
std::string duration_text(std::chrono::microseconds d);
std::string duration_text_seconds(double seconds);

}  // namespace pixorant
