/*
 * Compares the text helpers with exact expected strings, mostly through tables of inputs and
 * results. Bytes are written as hex escapes, so the expectations don't depend on the encoding of
 * the source. The tests share no state and need no setup, so they can run alone or in any order.
 * Besides the fixed strings, some properties are checked: printed doubles must read back to the
 * same value, and quoted text must be valid UTF-8 even for broken input.
 */
#include "platform/text/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace text = platform::text;

namespace {

// The fields are std::string and not char pointers, so that an input can hold a NUL byte; such a
// row passes its length explicitly.
struct QuoteCase {
  std::string input;
  std::string expected;
};

TEST(TextQuoted, PrintedFormsTable) {
  const QuoteCase cases[] = {
      {"", "''"},
      {"plain text", "'plain text'"},
      {"it's", "\"it's\""},                            // ' only: double quotes
      {"say \"hi\"", "'say \"hi\"'"},                  // " only: single quotes, " unescaped
      {"both ' and \"", "'both \\' and \"'"},          // both: single quotes, ' escaped
      {"it's \\", "\"it's \\\\\""},                    // backslash doubled inside double quotes
      {"a\\b", "'a\\\\b'"},
      {"\t\n\r", "'\\t\\n\\r'"},
      {std::string("\x7f\x01\x1b", 3), "'\\x7f\\x01\\x1b'"},
      {std::string("\0", 1), "'\\x00'"},
      {"\xc2\xa0", "'\\xa0'"},                         // U+00A0, a separator
      {"\xc2\x85", "'\\x85'"},                         // U+0085, a control
      {"\xc2\xad", "'\\xad'"},                         // U+00AD soft hyphen, format
      {"\xe2\x80\x8b", "'\\u200b'"},                   // U+200B zero width space, format
      {"\xe2\x80\xa8", "'\\u2028'"},                   // line separator
      {"\xe2\x80\xa9", "'\\u2029'"},                   // paragraph separator
      {"\xe3\x80\x80", "'\\u3000'"},                   // ideographic space
      {"\xee\x80\x80", "'\\ue000'"},                   // private use
      {"\xcd\xb8", "'\\u0378'"},                       // unassigned
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},           // U+E0001 language tag, format
      {"\xf4\x8f\xbf\xbf", "'\\U0010ffff'"},           // noncharacter, unassigned
      {"\xf0\x9f\x98\x80 ok", "'\xf0\x9f\x98\x80 ok'"},  // astral emoji stays
      {"caf\xc3\xa9 \xe2\x82\xac", "'caf\xc3\xa9 \xe2\x82\xac'"},
      {"up\n", "'up\\n'"},
  };
  // The expected text is added to the message, so a failure shows which row it came from.
  for (const auto& c : cases) EXPECT_EQ(text::quoted(c.input), c.expected) << c.expected;
}

TEST(TextQuoted, InvalidUtf8ShowsEachBadByteAsSurrogateEscape) {
  // The literal is split before the 'A' because a hex escape takes in as many hex digits as
  // follow, and 'A' is one. The same split appears in later tests.
  const QuoteCase cases[] = {
      {"\xe2\x82" "A\xff", "'\\udce2\\udc82A\\udcff'"},   // truncated sequence, stray byte
      {"\xed\xa0\x80", "'\\udced\\udca0\\udc80'"},        // encoded surrogate is invalid
      {"\xc0\xaf", "'\\udcc0\\udcaf'"},                   // overlong
      {"ok\xf0\x9f\x98", "'ok\\udcf0\\udc9f\\udc98'"},    // cut at the end
  };
  for (const auto& c : cases) {
    const std::string q = text::quoted(c.input);
    EXPECT_EQ(q, c.expected);
    // The bad bytes are replaced by ASCII escape text, so the result is valid even though the
    // input is not.
    EXPECT_TRUE(text::is_valid_utf8(q));
  }
}

TEST(TextLists, OutputLinesAndLists) {
  EXPECT_EQ(text::output_lines(std::nullopt), "None");
  // An empty result and a missing one must stay distinct: "[]" here, "None" above.
  EXPECT_EQ(text::output_lines(std::vector<std::string>{}), "[]");
  EXPECT_EQ(text::output_lines(std::vector<std::string>{"up\n", "down\n"}), "['up\\n', 'down\\n']");
  EXPECT_EQ(text::list({"a\n", "b"}), "['a\\n', 'b']");
  EXPECT_EQ(text::list({"it's", "x"}), "[\"it's\", 'x']");
  EXPECT_EQ(text::none(), "None");
  EXPECT_EQ(text::boolean(true), "True");
  EXPECT_EQ(text::boolean(false), "False");
  EXPECT_EQ(text::integer(-42), "-42");
  // The smallest value has no positive counterpart in its type, so code that negated it before
  // printing would overflow.
  EXPECT_EQ(text::integer(std::numeric_limits<long long>::min()), "-9223372036854775808");
}

TEST(TextReal, ShortestFormThatReadsBack) {
  // The rows sit on both sides of each switch of notation, 0.0001 and 1e-05, 1e15 and 1e16, and
  // include the largest finite double and the smallest positive one.
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {2.5, "2.5"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {-1.5e-07, "-1.5e-07"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::nan(""), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::real(c.value), c.expected);
    // NaN is unequal even to itself, so only finite values go through the round trip.
    if (std::isfinite(c.value)) {
      const std::string printed = text::real(c.value);
      double back = 0;
      std::from_chars(printed.data(), printed.data() + printed.size(), back);
      // Equality treats 0.0 and -0.0 as the same, so the sign of zero is verified by the text
      // comparison above.
      EXPECT_EQ(back, c.value) << c.expected;
    }
  }
}

TEST(TextRepr, JsonValuesPrintAsDictsAndLists) {
  // U is the largest 64-bit unsigned value and would not survive a signed conversion. W must stay
  // a float and print as 2.0, while N prints without a point.
  const auto doc = nlohmann::ordered_json::parse(
      R"({"Key": "v", "N": 1, "F": 1.5, "B": true, "Z": null, "L": [1, "x"], "O": {},
          "E": [], "U": 18446744073709551615, "Q": "it's", "W": 2.0})");
  EXPECT_EQ(text::repr(doc),
            "{'Key': 'v', 'N': 1, 'F': 1.5, 'B': True, 'Z': None, 'L': [1, 'x'], 'O': {}, "
            "'E': [], 'U': 18446744073709551615, 'Q': \"it's\", 'W': 2.0}");
  EXPECT_EQ(text::repr(nlohmann::ordered_json::object()), "{}");
  EXPECT_EQ(text::repr(nlohmann::ordered_json()), "None");
  // The bytes are 'A', NUL and a single quote. Since there is no double quote among them, the form
  // switches to double quotes and leaves the single one unescaped.
  EXPECT_EQ(text::repr(nlohmann::ordered_json::binary({0x41, 0x00, 0x27})), "b\"A\\x00'\"");
}

TEST(TextPadding, CountsCodePointsNotBytes) {
  // Five bytes but four code points, since the accented letter takes two bytes.
  EXPECT_EQ(text::code_points("caf\xc3\xa9"), 4u);
  EXPECT_EQ(text::code_points("\xf0\x9f\x98\x80"), 1u);
  EXPECT_EQ(text::code_points("a\xff" "b"), 3u);  // an invalid byte counts as one
  EXPECT_EQ(text::ljust("caf\xc3\xa9", 6), "caf\xc3\xa9  ");
  EXPECT_EQ(text::rjust("caf\xc3\xa9", 6), "  caf\xc3\xa9");
  EXPECT_EQ(text::ljust("abc", 2), "abc");  // never cut
  EXPECT_EQ(text::rjust("7", 3, "0"), "007");
  // The fill is one character of three bytes, so it must be repeated whole: two copies add six
  // bytes but a width of 2.
  EXPECT_EQ(text::ljust("x", 3, "\xe2\x80\x94"), "x\xe2\x80\x94\xe2\x80\x94");
  EXPECT_THROW(text::ljust("x", 3, "ab"), std::invalid_argument);
  EXPECT_THROW(text::ljust("x", 3, ""), std::invalid_argument);
  // Odd padding: the extra blank goes left when the width is odd, right when it is even.
  EXPECT_EQ(text::center("ab", 5), "  ab ");
  EXPECT_EQ(text::center("a", 4), " a  ");
  // The padding is 3 and the width even, so one blank goes left and two go right.
  EXPECT_EQ(text::center("abc", 6), " abc  ");
  EXPECT_EQ(text::center("\xc3\xa9\xc3\xa9", 6), "  \xc3\xa9\xc3\xa9  ");
  EXPECT_EQ(text::center("abc", 1), "abc");
}

TEST(TextSplit, KeepsEmptyItems) {
  using V = std::vector<std::string>;
  EXPECT_EQ(text::split("a,,b", ","), (V{"a", "", "b"}));
  // Splitting an empty text gives one empty item, not an empty vector.
  EXPECT_EQ(text::split("", ","), (V{""}));
  EXPECT_EQ(text::split(",a,", ","), (V{"", "a", ""}));
  // The separator is longer than one character and also ends the text, so a last empty item is
  // expected.
  EXPECT_EQ(text::split("a--b--", "--"), (V{"a", "b", ""}));
  EXPECT_EQ(text::split("line1\nline2", "\n"), (V{"line1", "line2"}));
  EXPECT_THROW(text::split("abc", ""), std::invalid_argument);
}

TEST(TextFormat, FillsPercentPlaceholdersInOrder) {
  EXPECT_EQ(text::format("host %s: %d lines", {"h1", "3"}), "host h1: 3 lines");
  EXPECT_EQ(text::format("loss 100%% on %s", {"eth0"}), "loss 100% on eth0");
  EXPECT_EQ(text::format("no placeholders", {}), "no placeholders");
  // An argument holding "%s" is put in as it is, never expanded again.
  EXPECT_EQ(text::format("%s|%s", {"%s", "x"}), "%s|x");
  EXPECT_THROW(text::format("%s and %s", {"one"}), std::invalid_argument);
  // Surplus arguments are an error too, so a template and its arguments can't drift apart
  // unnoticed.
  EXPECT_THROW(text::format("%s", {"one", "two"}), std::invalid_argument);
  EXPECT_THROW(text::format("50%", {}), std::invalid_argument);
  EXPECT_THROW(text::format("%x", {"1"}), std::invalid_argument);
}

TEST(TextUtf8, ReplaceDecodingAndValidation) {
  EXPECT_EQ(text::decode_utf8_replace("caf\xc3\xa9"), "caf\xc3\xa9");
  // One U+FFFD per maximal invalid subsequence.
  EXPECT_EQ(text::decode_utf8_replace("\xe2\x82" "A\xff\xf0\x9f\x98"),
            "\xef\xbf\xbd" "A\xef\xbf\xbd\xef\xbf\xbd");
  // The encoded surrogate breaks at its second byte, so each of the three bytes is an invalid
  // piece with a replacement character of its own.
  EXPECT_EQ(text::decode_utf8_replace("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_TRUE(text::is_valid_utf8("\xf0\x9f\x98\x80 caf\xc3\xa9"));
  EXPECT_TRUE(text::is_valid_utf8(""));
  EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));
  // After F4 the next byte may be at most 8F; 90 would be the first value past the Unicode range.
  EXPECT_FALSE(text::is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(text::is_valid_utf8("\xe2\x82"));
}

}  // namespace
