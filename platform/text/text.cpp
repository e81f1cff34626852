/*
 * Builds printed forms of scalars, strings, lists and JSON values, and offers padding, splitting,
 * formatting and UTF-8 checks. Everything that looks at characters walks its input through
 * decode_one(), so quoting, counting, replacement and validation agree on where a sequence ends
 * and which bytes are invalid. repr() picks a printer by JSON type and calls itself for nested
 * arrays and objects. The padding functions validate the fill first, then measure the text in code
 * points. The functions keep no state between calls and return new strings.
 */
#include "platform/text/text.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include <utf8proc.h>

namespace platform::text {

namespace {

// One step of strict UTF-8 decoding at `i`. On success `ok` is set and `len` is the sequence
// length; on failure `len` is the length of the maximal invalid subsequence (at least 1).
struct Step {
  // Meaningful only when `ok` is set. Failures leave 0 here, which is also what a valid NUL byte
  // decodes to, so callers must test `ok` and not `cp`.
  char32_t cp = 0;
  std::size_t len = 1;
  bool ok = false;
};

// Requires i < s.size(), since the first byte is read unchecked. Each continuation byte adds six
// bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC, the euro sign. `len` is at least 1 on
// each path, so loops that advance by it come to an end.
Step decode_one(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  // Allowed range of the next continuation byte. Some lead bytes narrow it below, but for the
  // first continuation byte only; the loop then widens it again.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 could start only overlong forms, so they fall to the last branch together with stray
  // continuation bytes and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // The text ends inside a sequence: E2 82 at the end fails with k = 2, so both bytes form one
    // invalid piece.
    if (i + k >= s.size()) return {0, k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    // The offending byte is not counted in the length, so decoding resumes at it. In E2 82 41 the
    // first two bytes are invalid and the 'A' survives. ED A0 80 fails already at A0 and ends up
    // as three pieces of one byte.
    if (b < lo || b > hi) return {0, k, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// Does not check for surrogates or values above U+10FFFF; the caller must pass a valid code point.
// U+FFFD takes the third branch and becomes EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Writes the lowest `digits` hex digits, highest first, with leading zeros: 0x1 with two digits
// gives "01". Higher bits are dropped, so the caller picks a sufficient width.
void append_hex(std::string& out, char32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// \xNN, \uNNNN or \UNNNNNNNN, the shortest that holds the code point.
void append_code_point_escape(std::string& out, char32_t cp) {
  if (cp <= 0xFF) {
    out += "\\x";
    append_hex(out, cp, 2);
  } else if (cp <= 0xFFFF) {
    out += "\\u";
    append_hex(out, cp, 4);
  } else {
    out += "\\U";
    append_hex(out, cp, 8);
  }
}

// Characters shown unchanged inside quotes: all but control, format, surrogate, private-use,
// unassigned and separator characters (the plain blank excepted).
bool printable(char32_t cp) {
  // The blank belongs to category ZS, which is rejected below, so it must be let through first.
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    // What counts as unassigned depends on the Unicode tables of the linked utf8proc, so a newer
    // library can print characters that an older one escapes.
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

char quote_for(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  return (has_single && !has_double) ? '"' : '\'';
}

// Printed form of raw bytes: b'..' with every byte outside printable ASCII as \xNN.
std::string bytes_repr(const std::vector<std::uint8_t>& bytes) {
  // A view of the same bytes, not a copy; it is used only while `bytes` is alive.
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const char quote = quote_for(view);
  std::string out = "b";
  out += quote;
  for (const std::uint8_t b : bytes) {
    if (b == '\\' || b == static_cast<std::uint8_t>(quote)) {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b >= 0x7F) {
      out += "\\x";
      append_hex(out, b, 2);
    } else {
      out += static_cast<char>(b);
    }
  }
  out += quote;
  return out;
}

void check_fill(std::string_view fill) {
  // Validity has to be tested separately, because code_points() counts a lone invalid byte as one
  // and would let it pass as a fill.
  if (fill.empty() || !is_valid_utf8(fill) || code_points(fill) != 1)
    throw std::invalid_argument("fill must be exactly one character");
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t k = 0; k < n; ++k) out += piece;
  return out;
}

}  // namespace

std::string none() { return "None"; }

std::string boolean(bool value) { return value ? "True" : "False"; }

std::string integer(long long value) { return std::to_string(value); }

// Separate from integer() because values above the signed maximum would not fit there.
std::string unsigned_integer(unsigned long long value) { return std::to_string(value); }

std::string real(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits in scientific form: [-]D[.DDD]e(+|-)XX.
  char buf[64];
  // 64 characters are ample: the longest shortest-form double has a sign, 17 digits, a point and
  // an exponent such as e-308, 24 in all.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t epos = sci.find('e');
  std::string_view mantissa = sci.substr(0, epos);
  const int exponent = std::stoi(std::string(sci.substr(epos + 1)));

  std::string out;
  // The sign is taken from the text and not from a comparison with zero, so -0.0 keeps its minus.
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // The digits without the point; the value is then D.DDD times ten to `exponent`, and the
  // branches below only decide where the point goes.
  std::string digits;
  for (const char c : mantissa)
    if (c != '.') digits += c;

  // Plain notation covers exponents from -4 to 15: 0.0001 and 1e15 are written out, while 1e-05
  // and 1e+16 keep an exponent of at least two digits.
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent >= 0) {
    // Number of digits before the point. For 100.0 the digits are "1" and the exponent 2, so
    // int_len is 3: two zeros are added, then ".0". For 2.5, "25" is cut after one digit.
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    // An exponent of -4 puts three zeros between the point and the first digit: 0.0001.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::string quoted(std::string_view s) {
  const char quote = quote_for(s);
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  std::size_t i = 0;
  while (i < s.size()) {
    const Step step = decode_one(s, i);
    if (!step.ok) {
      // Each byte that is not part of a valid sequence, as a surrogate-escape decoding shows it.
      for (std::size_t k = 0; k < step.len; ++k) {
        out += "\\udc";
        append_hex(out, static_cast<unsigned char>(s[i + k]), 2);
      }
      i += step.len;
      continue;
    }
    const char32_t cp = step.cp;
    // Backslash and the quote in use are printable ASCII, so they must be handled before the
    // branch that copies such characters unchanged.
    if (cp == U'\\') {
      out += "\\\\";
    } else if (cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (printable(cp)) {
      // Copies the original bytes, which decode_one() has just found valid, instead of encoding
      // the code point again.
      out.append(s.substr(i, step.len));
    } else {
      append_code_point_escape(out, cp);
    }
    i += step.len;
  }
  out += quote;
  return out;
}

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k) out += ", ";
    // The quote is chosen for each item alone, so one list can mix both kinds.
    out += text::quoted(items[k]);
  }
  out += ']';
  return out;
}

std::string output_lines(const std::optional<std::vector<std::string>>& lines) {
  return lines ? list(*lines) : none();
}

// Recursion goes as deep as the value is nested. Object members come out in insertion order, since
// ordered_json keeps it.
std::string repr(const nlohmann::ordered_json& value) {
  using value_t = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
      return none();
    case value_t::boolean:
      return boolean(value.get<bool>());
    case value_t::number_integer:
      return integer(value.get<long long>());
    case value_t::number_unsigned:
      return unsigned_integer(value.get<unsigned long long>());
    case value_t::number_float:
      return real(value.get<double>());
    case value_t::string:
      return text::quoted(value.get_ref<const std::string&>());
    case value_t::binary:
      return bytes_repr(value.get_binary());
    case value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += repr(item);
      }
      out += ']';
      return out;
    }
    case value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += text::quoted(key);
        out += ": ";
        out += repr(item);
      }
      out += '}';
      return out;
    }
  }
  // Reached only if the type matches no case above; it gives the function a value on that path.
  return none();
}

std::size_t code_points(std::string_view s) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const Step step = decode_one(s, i);
    // An invalid piece counts once per byte, matching the one escape per byte that quoted()
    // writes: 'a' followed by E2 82 counts as 3.
    count += step.ok ? 1 : step.len;
    i += step.len;
  }
  return count;
}

std::string ljust(std::string_view s, std::size_t width, std::string_view fill) {
  // Runs before the width is looked at, so a bad fill throws even when no padding is needed.
  check_fill(fill);
  const std::size_t n = code_points(s);
  std::string out(s);
  if (n < width) out += repeat(fill, width - n);
  return out;
}

std::string rjust(std::string_view s, std::size_t width, std::string_view fill) {
  check_fill(fill);
  const std::size_t n = code_points(s);
  // Must come before the subtraction, which would wrap around to a huge unsigned number for text
  // wider than `width`.
  if (n >= width) return std::string(s);
  return repeat(fill, width - n) + std::string(s);
}

std::string center(std::string_view s, std::size_t width, std::string_view fill) {
  check_fill(fill);
  const std::size_t n = code_points(s);
  if (n >= width) return std::string(s);
  const std::size_t pad = width - n;
  // The last term is 1 only when both the padding and the width are odd. "ab" in 5 has pad 3 and
  // gets 2 left, 1 right; "a" in 4 also has pad 3 but gets 1 left, 2 right.
  const std::size_t left = pad / 2 + (pad & width & 1);
  return repeat(fill, left) + std::string(s) + repeat(fill, pad - left);
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  if (sep.empty()) throw std::invalid_argument("empty separator");
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    // Matches do not overlap: "aaa" split at "aa" gives "" and "a". After a separator at the very
    // end, `start` equals the size, where substr() is still allowed and yields the last empty
    // item.
    start = pos + sep.size();
  }
}

std::string format(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size());
  auto next = args.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '%') {
      out += tmpl[i];
      continue;
    }
    if (i + 1 >= tmpl.size()) throw std::invalid_argument("incomplete format: lone '%' at the end");
    const char conv = tmpl[++i];
    if (conv == '%') {
      out += '%';
    } else if (conv == 's' || conv == 'd') {
      if (next == args.end()) throw std::invalid_argument("not enough arguments for format string");
      // The argument is appended without being scanned, so a '%' inside it stays as it is. "%d"
      // takes any text and does not check for a number.
      out += *next++;
    } else {
      throw std::invalid_argument(std::string("unsupported format character '") + conv + "'");
    }
  }
  if (next != args.end())
    throw std::invalid_argument("not all arguments converted during string formatting");
  return out;
}

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  // Only a first estimate: one invalid byte grows into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step step = decode_one(bytes, i);
    if (step.ok)
      out.append(bytes.substr(i, step.len));
    else
      append_utf8(out, 0xFFFD);
    i += step.len;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step step = decode_one(bytes, i);
    if (!step.ok) return false;
    i += step.len;
  }
  return true;
}

}  // namespace platform::text
