#include "platform/regex/regex.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace re = platform::regex;

namespace {

using Strings = std::vector<std::string>;

TEST(RegexSearch, SemanticsTable) {
  const struct {
    const char* pattern;
    std::string subject;
    bool found;
  } cases[] = {
      {"a.b", "a\rb", true},                  // "." crosses a carriage return
      {"a.b", "a\nb", false},                 // but never a line feed
      {"a.*b", "a\r\nb", false},
      {"route", "ip route show", true},       // unanchored
      {"^route", "ip route show", false},     // "^" is the start of the text only
      {"^b", "a\nb", false},
      {"a$", "a\n", true},                    // "$" before a final newline
      {"a$", "a\n\n", false},
      {"a$", "a\nb", false},
      {"10.1.0.0/16", "10x1y0z0/16", true},   // dots of a value put in unescaped match anything
      {"metric 100", "metric 1000", true},    // a metric also matches the start of a longer one
      {"ROUTE", "route", false},              // no flags: case counts
      {"\\d+", "\xd9\xa3", true},             // Unicode digits, as the text semantics have
      {"^\\w+$", "caf\xc3\xa9", true},
      {"\\bna\\b", "x na\xc3\xafve", false},  // \b knows that the letter after "na" is a letter
      {"", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(re::matches(c.pattern, c.subject), c.found) << c.pattern << " on " << c.subject;
}

TEST(RegexSearch, GroupsAndOffsets) {
  const auto m = re::search("Lost: \\d+ \\((.*)%\\)",
                            "Raw packets sent: 2 (56B) | Rcvd: 2 (56B) | Lost: 1 (50.00%)");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "50.00");
  EXPECT_EQ(m->str(), "Lost: 1 (50.00%)");
  EXPECT_EQ(m->start(), 44u);
  EXPECT_EQ(m->end(), 60u);

  // A group that did not take part is absent, not empty.
  const auto alt = re::search("(a)|(b)", "xb");
  ASSERT_TRUE(alt);
  EXPECT_EQ(alt->group(1), std::nullopt);
  EXPECT_EQ(alt->group(2), "b");
  EXPECT_EQ(alt->groups(), (std::vector<std::optional<std::string>>{std::nullopt, "b"}));
  EXPECT_EQ(alt->span(2), (std::optional<re::Match::Span>{{1, 2}}));
  EXPECT_THROW(alt->group(3), std::out_of_range);

  const auto empty = re::search("(x?)", "abc");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->group(1), "");  // took part, matched nothing

  EXPECT_FALSE(re::search("(\\d+)%", "no percent here"));
}

TEST(RegexFindall, GroupsAndEmptyMatches) {
  EXPECT_EQ(re::findall("a*", "baa"), (Strings{"", "aa", ""}));
  EXPECT_EQ(re::findall("", "ab"), (Strings{"", "", ""}));
  EXPECT_EQ(re::findall("\\d*", "1a22"), (Strings{"1", "", "22", ""}));
  EXPECT_EQ(re::findall("x*|b", "ab"), (Strings{"", "", "b", ""}));
  EXPECT_EQ(re::findall("\\d+", "no digits"), Strings{});
  // An empty match steps over a whole multi-byte character.
  EXPECT_EQ(re::findall("x*", "\xc3\xa9"), (Strings{"", ""}));
  // One group: the group's text; a group that did not take part gives "".
  EXPECT_EQ(re::findall("(a)|b", "ab"), (Strings{"a", ""}));
  const std::string rules =
      "0:\tfrom all lookup local\n"
      "100:\tfrom all iif tun-a-0 lookup c1_rtb \n"
      "101:\tfrom all iif tun-b-0 lookup c1_rtb \n";
  EXPECT_EQ(re::findall("\\d+:\tfrom all iif tun-.*-0 lookup c1_rtb \n", rules),
            (Strings{"100:\tfrom all iif tun-a-0 lookup c1_rtb \n",
                     "101:\tfrom all iif tun-b-0 lookup c1_rtb \n"}));
  EXPECT_EQ(re::findall("(\\d+):", rules), (Strings{"0", "100", "101"}));
  // Several groups: rows of groups.
  EXPECT_EQ(re::findall_groups("(\\w)(\\d)?", "a1b"),
            (std::vector<Strings>{{"a", "1"}, {"b", ""}}));
  EXPECT_EQ(re::findall_groups("\\d", "a1b2"), (std::vector<Strings>{{"1"}, {"2"}}));
  EXPECT_THROW(re::findall("(\\w)(\\d)", "nothing to match"), std::invalid_argument);
}

TEST(RegexErrors, InvalidPatternThrowsAndBadInputDoesNot) {
  try {
    re::search("(\\d+", "12");
    FAIL() << "an unclosed group must be refused";
  } catch (const re::error& e) {
    EXPECT_NE(std::string(e.what()).find("(\\d+"), std::string::npos) << e.what();
  }
  EXPECT_THROW(re::matches("a{2,1}", "aa"), re::error);
  EXPECT_THROW(re::findall("[z-a]", "x"), re::error);

  // Invalid UTF-8 in the subject: no error, the bad bytes just match nothing.
  const std::string bad = "ok\xff\xfe tail \xe2\x82";
  EXPECT_NO_THROW(re::matches("tail", bad));
  EXPECT_TRUE(re::matches("tail", bad));
  EXPECT_FALSE(re::matches("ok.", bad));
  EXPECT_EQ(re::findall("[a-z]+", bad), (Strings{"ok", "tail"}));
  EXPECT_NO_THROW(re::findall("x*", bad));
}

TEST(RegexEscape, LiteralMatchesOnlyItself) {
  const std::string literal = "10.1.0.0/16 (a+b)*[c]";
  EXPECT_EQ(re::escape("10.1.0.0/16"), "10\\.1\\.0\\.0/16");
  EXPECT_TRUE(re::matches(re::escape(literal), "x " + literal + " y"));
  EXPECT_FALSE(re::matches(re::escape("10.1.0.0/16"), "10x1y0z0/16"));
}

TEST(RegexThreads, SharedCacheFromManyThreads) {
  // Many threads compile and use overlapping patterns at once; the cache bound is exceeded too.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 700; ++i) {
        const std::string value = std::to_string((i * 7 + t) % 600);
        const auto m = re::search("metric (" + value + ")\\b", "via x metric " + value + " up");
        if (!m || m->group(1) != value) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
