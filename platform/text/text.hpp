// Printed forms of values as the package logs and returns them (the forms a dynamic language's
// repr gives), padding by code points, and small text helpers.
//
// Text is UTF-8 in std::string. Input that is not valid UTF-8 is never an error here:
// - quoted() writes each byte that is not part of a valid sequence as \udcNN (NN its value), the
//   escape a surrogate-escape decoding gives, so the raw byte stays visible and the result is
//   always valid ASCII-safe UTF-8;
// - code_points() and the padding functions count each such byte as one code point (the same view);
// - decode_utf8_replace() turns each maximal invalid subsequence into one U+FFFD.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::text {

// "None"
std::string none();
// "True" / "False"
std::string boolean(bool value);
// Decimal integer: "-12".
std::string integer(long long value);
std::string unsigned_integer(unsigned long long value);
// Shortest text that reads back to the same double, always with a point or an exponent:
// 1.0 -> "1.0", 1e-05 -> "1e-05", 1e16 -> "1e+16", nan -> "nan", -inf -> "-inf".
std::string real(double value);

// Quoted form of a text: single quotes unless the text holds a ' and no ", backslash, the quote in
// use and non-printable characters escaped.
std::string quoted(std::string_view utf8_text);

// "['a\\n', 'b']" (each item through quoted()); "[]" when empty.
std::string list(const std::vector<std::string>& items);
// Command output: "None" for the null result, else list(lines).
std::string output_lines(const std::optional<std::vector<std::string>>& lines);

// Printed form of a JSON value as dicts and lists print: {'Key': 'v', 'N': 1, 'B': True, 'Z': None}.
std::string repr(const nlohmann::ordered_json& value);

// Number of code points (an invalid byte counts as one).
std::size_t code_points(std::string_view s);
// Padding to `width` code points with `fill` (one code point; std::invalid_argument otherwise).
// Text already as wide or wider is returned unchanged. center() places the odd blank as the
// dynamic language's str.center does.
std::string ljust(std::string_view s, std::size_t width, std::string_view fill = " ");
std::string rjust(std::string_view s, std::size_t width, std::string_view fill = " ");
std::string center(std::string_view s, std::size_t width, std::string_view fill = " ");

// Split at every `sep`, keeping empty items: "a,,b" -> {"a", "", "b"}, "" -> {""}.
// An empty separator is std::invalid_argument.
std::vector<std::string> split(std::string_view s, std::string_view sep);

// Replaces each "%s" or "%d" in order with the next argument and "%%" with "%". A missing
// argument, a surplus argument, or "%" followed by anything else is std::invalid_argument.
std::string format(std::string_view tmpl, std::initializer_list<std::string_view> args);

// Valid UTF-8 with one U+FFFD for each maximal invalid subsequence.
std::string decode_utf8_replace(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace platform::text
