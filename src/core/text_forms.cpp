/*
 * Turns values into text and back: JSON, floating-point numbers, local times and durations. The
 * JSON writer walks a value recursively and emits pure ASCII, while Reader parses text by
 * recursive descent over a single offset. The two agree on the extras beyond strict JSON: NaN and
 * the infinities as bare words, and lone surrogates that carry bytes which are not UTF-8. Numbers
 * are written through float_repr, whose shortest digits read back as the same double. The time and
 * duration functions stand apart from the JSON code.
 */
#include "core/text_forms.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace pixorant {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, so the code must fit in 16 bits; write_string splits larger ones
// into two escapes first.
void append_u_escape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// A byte that is not part of a UTF-8 sequence, as decode_utf8 answers it: the byte
// added to this.
constexpr unsigned kStrayByte = 0x110000;

// Decodes one UTF-8 sequence at s[i]; a malformed byte is answered one at a time as
// kStrayByte + the byte.
unsigned decode_utf8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the six payload bits of the byte k places on, or -1 when the text ends there or the byte
  // is not of the form 10xxxxxx.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) { ++i; return b0; }
  // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII. Example: C3 A9
  // gives (3 << 6) | 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 >= 0) { i += 2; return ((b0 & 0x1Fu) << 6) | unsigned(c1); }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1;
    if (c1 >= 0 && c2 >= 0) {
      const unsigned cp = ((b0 & 0x0Fu) << 12) | (unsigned(c1) << 6) | unsigned(c2);
      // Refuses overlong forms and encoded surrogates. ED A0 80 would be U+D800, so its three
      // bytes are answered as three stray bytes instead.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) { i += 3; return cp; }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1, c3 = c2 >= 0 ? cont(3) : -1;
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      const unsigned cp = ((b0 & 0x07u) << 18) | (unsigned(c1) << 12) | (unsigned(c2) << 6) | unsigned(c3);
      // Refuses overlong forms and anything above U+10FFFF, which a lead byte of F4 could
      // otherwise reach.
      if (cp >= 0x10000 && cp <= 0x10FFFF) { i += 4; return cp; }
    }
  }
  // Every failed branch ends here and consumes one byte only, so a valid character right after a
  // broken lead byte is still decoded. ASCII returned earlier, so the byte is at least 0x80.
  return kStrayByte + static_cast<unsigned char>(s[i++]);
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned cp = decode_utf8(s, i);
    switch (cp) {
      // The continue goes on with the while loop, skipping the general handling below the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp >= kStrayByte) {
      // A file name is bytes, not always UTF-8: a stray byte goes as the lone
      // surrogate U+DC80..U+DCFF that stands for it (as Python's file names do), and
      // the reader turns it back into the byte, so such a path crosses unchanged.
      append_u_escape(out, 0xDC00 | (cp - kStrayByte));
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      const unsigned v = cp - 0x10000;
      append_u_escape(out, 0xD800 | (v >> 10));
      append_u_escape(out, 0xDC00 | (v & 0x3FF));
    }
  }
  out += '"';
}

// Nested values recurse with ", " and ": " as separators, and object members keep the order in
// which the value yields them.
void write_value(std::string& out, const ordered_json& v) {
  using T = ordered_json::value_t;
  switch (v.type()) {
    case T::null: out += "null"; break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    // Kept apart from the signed case so that numbers above the int64 range print correctly.
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case T::number_float: out += float_repr(v.get<double>()); break;
    case T::string: write_string(out, v.get_ref<const std::string&>()); break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        write_value(out, item);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        write_string(out, it.key());
        out += ": ";
        write_value(out, it.value());
      }
      out += '}';
      break;
    }
    // JSON has no binary type, so the bytes go out as an array of numbers and read back as a plain
    // array.
    case T::binary: {
      out += '[';
      bool first = true;
      for (auto byte : v.get_binary()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(static_cast<unsigned>(byte));
      }
      out += ']';
      break;
    }
    case T::discarded: out += "null"; break;
  }
}

// Parses one text. p_ is the offset of the next unread character; each parsing method moves it
// past what it accepted, or records a reason through fail and returns false, which its callers
// pass straight up to run.
class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  std::optional<ordered_json> run(std::string* error) {
    ordered_json v;
    if (!value(v, 0)) {
      if (error) *error = err_ + " at offset " + std::to_string(p_);
      return std::nullopt;
    }
    ws();
    // Only white space may follow the value: "1 2" fails with extra data at offset 2.
    if (p_ != t_.size()) {
      if (error) *error = "extra data at offset " + std::to_string(p_);
      return std::nullopt;
    }
    return v;
  }

 private:
  // Bounds the recursion, and with it the stack a hostile or broken text can use. The outermost
  // value has depth 0, so a value inside 513 brackets is refused.
  static constexpr int kMaxDepth = 512;
  std::string_view t_;
  size_t p_ = 0;
  std::string err_;

  bool fail(const char* what) { err_ = what; return false; }
  void ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }
  bool lit(std::string_view word) {
    // Consumes the word only on a full match. It does not look at what follows: in "nullx" the x
    // is left over and refused by the caller.
    if (t_.substr(p_, word.size()) == word) { p_ += word.size(); return true; }
    return false;
  }

  bool value(ordered_json& out, int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    ws();
    if (p_ >= t_.size()) return fail("unexpected end");
    const char c = t_[p_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') { std::string s; if (!string(s)) return false; out = std::move(s); return true; }
    if (lit("null")) { out = nullptr; return true; }
    if (lit("true")) { out = true; return true; }
    if (lit("false")) { out = false; return true; }
    if (lit("NaN")) { out = std::numeric_limits<double>::quiet_NaN(); return true; }
    if (lit("Infinity")) { out = std::numeric_limits<double>::infinity(); return true; }
    // Must come before number(), which would take the minus and then fail on the letter.
    if (lit("-Infinity")) { out = -std::numeric_limits<double>::infinity(); return true; }
    return number(out);
  }

  // Entered with p_ on the opening brace. The empty object is handled before the loop, so after a
  // comma a key is required and {"a":1,} is refused.
  bool object(ordered_json& out, int depth) {
    ++p_;
    out = ordered_json::object();
    ws();
    if (p_ < t_.size() && t_[p_] == '}') { ++p_; return true; }
    for (;;) {
      ws();
      if (p_ >= t_.size() || t_[p_] != '"') return fail("expected a key");
      std::string key;
      if (!string(key)) return false;
      ws();
      if (p_ >= t_.size() || t_[p_] != ':') return fail("expected ':'");
      ++p_;
      ordered_json item;
      if (!value(item, depth + 1)) return false;
      // A repeated key overwrites the earlier value, so the last one wins.
      out[key] = std::move(item);
      ws();
      if (p_ < t_.size() && t_[p_] == ',') { ++p_; continue; }
      if (p_ < t_.size() && t_[p_] == '}') { ++p_; return true; }
      return fail("expected ',' or '}'");
    }
  }

  bool array(ordered_json& out, int depth) {
    ++p_;
    out = ordered_json::array();
    ws();
    if (p_ < t_.size() && t_[p_] == ']') { ++p_; return true; }
    for (;;) {
      ordered_json item;
      // After a comma a value is required, so [1,] fails here on the closing bracket.
      if (!value(item, depth + 1)) return false;
      out.push_back(std::move(item));
      ws();
      if (p_ < t_.size() && t_[p_] == ',') { ++p_; continue; }
      if (p_ < t_.size() && t_[p_] == ']') { ++p_; return true; }
      return fail("expected ',' or ']'");
    }
  }

  bool hex4(unsigned& v) {
    if (p_ + 4 > t_.size()) return fail("short \\u escape");
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = t_[p_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= unsigned(h - '0');
      else if (h >= 'a' && h <= 'f') v |= unsigned(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= unsigned(h - 'A' + 10);
      else return fail("bad \\u escape");
    }
    return true;
  }

  // Appends the code point in one to four bytes; U+00E9 becomes C3 A9. Surrogates must be dealt
  // with beforehand, as string() does.
  static void put_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s += char(cp);
    } else if (cp < 0x800) {
      s += char(0xC0 | (cp >> 6));
      s += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += char(0xE0 | (cp >> 12));
      s += char(0x80 | ((cp >> 6) & 0x3F));
      s += char(0x80 | (cp & 0x3F));
    } else {
      s += char(0xF0 | (cp >> 18));
      s += char(0x80 | ((cp >> 12) & 0x3F));
      s += char(0x80 | ((cp >> 6) & 0x3F));
      s += char(0x80 | (cp & 0x3F));
    }
  }

  // Entered with p_ on the opening quote. Bytes outside escapes are copied unchanged, without a
  // check that they form UTF-8.
  bool string(std::string& s) {
    ++p_;
    for (;;) {
      if (p_ >= t_.size()) return fail("unterminated string");
      const char c = t_[p_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') { s += c; continue; }
      if (p_ >= t_.size()) return fail("unterminated escape");
      const char e = t_[p_++];
      switch (e) {
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case '/': s += '/'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && t_.substr(p_, 2) == "\\u") {
            const size_t save = p_;
            p_ += 2;
            unsigned lo;
            if (!hex4(lo)) return false;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // The second escape is not a low surrogate, so step back to its backslash and let
              // the loop read it as a character of its own.
              p_ = save;
            }
          }
          // Comes after the pairing above, so a low surrogate that belongs to a valid pair is
          // never taken for a stray byte.
          if (cp >= 0xDC80 && cp <= 0xDCFF) {
            s += static_cast<char>(cp & 0xFF);  // the stray byte it stands for (see write_string)
            break;
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
          put_utf8(s, cp);
          break;
        }
        default: return fail("bad escape");
      }
    }
  }

  bool number(ordered_json& out) {
    const size_t start = p_;
    if (p_ < t_.size() && t_[p_] == '-') ++p_;
    if (p_ >= t_.size() || !std::isdigit(static_cast<unsigned char>(t_[p_]))) return fail("unexpected character");
    // A leading zero stands alone: for "01" the value is 0 and the remaining 1 is refused by the
    // caller.
    if (t_[p_] == '0') ++p_;
    else while (p_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[p_]))) ++p_;
    bool is_float = false;
    if (p_ < t_.size() && t_[p_] == '.') {
      is_float = true;
      ++p_;
      if (p_ >= t_.size() || !std::isdigit(static_cast<unsigned char>(t_[p_]))) return fail("bad number");
      while (p_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[p_]))) ++p_;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (p_ >= t_.size() || !std::isdigit(static_cast<unsigned char>(t_[p_]))) return fail("bad exponent");
      while (p_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[p_]))) ++p_;
    }
    const char* b = t_.data() + start;
    const char* e = t_.data() + p_;
    // Whole numbers try int64 first, then uint64 for values such as 9223372036854775808; what fits
    // neither falls through and becomes a double.
    if (!is_float) {
      std::int64_t i;
      if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) { out = i; return true; }
      std::uint64_t u;
      if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) { out = u; return true; }
    }
    double d;
    auto r = std::from_chars(b, e, d);
    if (r.ptr != e) return fail("bad number");
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves d unset on overflow: follow the usual reading (inf or 0).
      d = std::strtod(std::string(b, e).c_str(), nullptr);
    }
    out = d;
    return true;
  }
};

}  // namespace

std::string json_dumps(const ordered_json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// error may be null and is written only on failure. The result owns its data, so text need not
// outlive the call.
std::optional<ordered_json> json_loads(std::string_view text, std::string* error) {
  return Reader(text).run(error);
}

namespace {

// Turns to_chars' shortest scientific text ("-1.2345e+02") into the repr form:
// fixed notation for exponents -4..15, else "1e-05" / "1.5e+16".
std::string repr_from_scientific(std::string_view sci) {
  // Example: "-1.2345e+02" splits into the sign "-", the digits "12345" and exponent 2; three
  // digits go before the point, giving "-123.45".
  std::string sign;
  size_t pos = 0;
  if (sci[0] == '-') { sign = "-"; pos = 1; }
  const size_t epos = sci.find('e');
  std::string digits;
  for (size_t k = pos; k < epos; ++k)
    if (sci[k] != '.') digits += sci[k];
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus sign is skipped.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  std::string out = sign;
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      const size_t int_len = size_t(exp) + 1;
      // Too few digits are padded with zeros, and ".0" keeps the text recognisable as a float:
      // "1e+02" becomes "100.0".
      if (digits.size() <= int_len) {
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    } else {
      // The point lies before all digits: "1.5e-03" gets two zeros and becomes "0.0015".
      out += "0." + std::string(size_t(-exp - 1), '0') + digits;
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in "1e-05".
    if (a < 10) out += '0';
    out += std::to_string(a);
  }
  return out;
}

template <class T>
std::string repr_of(T value) {
  // NaN and the infinities have no exponent for repr_from_scientific to find, so they are answered
  // first, in the spelling Reader accepts.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return repr_from_scientific(std::string_view(buf, size_t(r.ptr - buf)));
}

}  // namespace

std::string float_repr(double value) { return repr_of(value); }
// Kept separate from the double version because the shortest digits depend on the type: 0.1f gives
// "0.1", but widened to double it would give "0.10000000149011612".
std::string float_repr(float value) { return repr_of(value); }

double round_half_even(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  // Rounds to tens, hundreds and so on: 1250 with -2 gives 12.5, which goes to the even 12 in the
  // default rounding mode, and so 1200.
  if (ndigits < 0) {
    const double scale = std::pow(10.0, -ndigits);
    return std::nearbyint(value / scale) * scale;
  }
  // Digits this far down are much smaller than the gap between neighbouring doubles, so rounding
  // there could not change the value.
  if (ndigits > 340) return value;
  // to_chars with a precision gives the exactly rounded decimal of the binary value,
  // ties (only possible when the binary value is exactly halfway) to even.
  std::string buf(400, '\0');
  // Example: 0.125 to two places is an exact tie and gives 0.12; 2.675 gives 2.67 because its
  // binary value lies just below the tie.
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, ndigits);
  double out = value;
  std::from_chars(buf.data(), r.ptr, out);
  return out;
}

std::string local_time_text(std::time_t t) {
  std::tm tm{};
  // Fills the caller's own struct, unlike localtime, whose shared buffer another thread could
  // overwrite.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string local_time_text(std::chrono::system_clock::time_point t) {
  // Floors instead of cutting toward zero, so a moment half a second before the epoch belongs to
  // the second before it, not to the epoch itself.
  return local_time_text(std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t)));
}

std::string now_text() { return local_time_text(std::chrono::system_clock::now()); }

// Reads back the form that local_time_text writes, taken as local time.
std::optional<std::time_t> parse_local_time_text(std::string_view text) {
  if (text.size() != 19) return std::nullopt;
  std::tm tm{};
  int n = 0;
  const std::string s(text);
  // %n stores how many characters were consumed. It must be all 19, so "2024-1-2 3:4:5abcde" is
  // refused although six numbers were read and the length is right.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &n) != 6 || n != 19)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // A negative value makes mktime work out for itself whether daylight saving time applies at that
  // moment.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

std::string duration_text(std::chrono::microseconds d) {
  constexpr std::int64_t kUsPerDay = 86400LL * 1000000LL;
  std::int64_t us = d.count();
  std::int64_t days = us / kUsPerDay;
  std::int64_t rest = us % kUsPerDay;
  // Division cuts toward zero, so a negative remainder borrows a day and only the day count
  // carries the sign: minus one second becomes "-1 day, 23:59:59".
  if (rest < 0) { rest += kUsPerDay; --days; }
  const std::int64_t secs = rest / 1000000, micro = rest % 1000000;
  char buf[96];
  std::string out;
  if (days != 0) {
    out = std::to_string(days) + (days == 1 || days == -1 ? " day, " : " days, ");
  }
  // Hours are not padded, minutes and seconds are: 90061.5 seconds give "1 day, 1:01:01.500000".
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                static_cast<long long>((secs / 60) % 60), static_cast<long long>(secs % 60));
  out += buf;
  // The fraction appears only when it is not zero, and then with all six digits.
  if (micro) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micro));
    out += buf;
  }
  return out;
}

std::string duration_text_seconds(double seconds) {
  // Rounds to the nearest microsecond, because a product that lands just under a whole number
  // would lose one if it were cut.
  return duration_text(std::chrono::microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6))));
}

}  // namespace pixorant
