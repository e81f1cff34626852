// IPv4 address and CIDR arithmetic: what the parsers accept, block sizes and edges, containment.
#include "platform/util/ipv4.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ipv4 = platform::ipv4;

namespace {

// Accepted texts must give the right number and print back unchanged. The refused ones each break
// a rule of the parser: 256 has three digits but is out of range, 1000 stops at its fourth digit,
// 10.1..3 has an empty octet, and 10.1.2.3.4 reads four octets and leaves text over.
TEST(Ipv4, AddressTexts) {
  struct Case {
    // A std::string holds its length, so the row with an embedded NUL really passes nine
    // characters; a plain C string would end at the NUL and look like a valid address.
    std::string text;
    bool ok;
    // Compared only for accepted texts; the refused rows just carry 0.
    std::uint32_t value;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFFu},
      {"10.1.2.3", true, 0x0A010203u},
      {"192.168.0.10", true, 0xC0A8000Au},
      {"1.0.0.0", true, 0x01000000u},
      {"256.1.2.3", false, 0},
      {"1.2.3.256", false, 0},
      {"999.1.2.3", false, 0},
      {"1000.1.2.3", false, 0},
      {"01.2.3.4", false, 0},
      {"10.01.2.3", false, 0},
      {"10.1.2.00", false, 0},
      {"10.1.2", false, 0},
      {"10.1.2.3.4", false, 0},
      {"10.1..3", false, 0},
      {".10.1.2.3", false, 0},
      {"10.1.2.3.", false, 0},
      {"", false, 0},
      {" 10.1.2.3", false, 0},
      {"10.1.2.3 ", false, 0},
      {"10.1.2.3\n", false, 0},
      {"10. 1.2.3", false, 0},
      {"+10.1.2.3", false, 0},
      {"10.-1.2.3", false, 0},
      {"0x0A.1.2.3", false, 0},
      {"10.1.2.3/32", false, 0},
      {"localhost", false, 0},
      {std::string("10.1.2.3\0", 9), false, 0},
      {"\xd9\xa1.1.1.1", false, 0},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    auto a = ipv4::parse_address(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(ipv4::is_address(c.text), c.ok) << c.text;
    if (a && c.ok) {
      EXPECT_EQ(a->value, c.value) << c.text;
      EXPECT_EQ(a->str(), c.text);  // the printed form reads back as written
    }
  }
  EXPECT_LT(*ipv4::parse_address("10.0.0.255"), *ipv4::parse_address("10.0.1.0"));
  EXPECT_LT(*ipv4::parse_address("9.255.255.255"), *ipv4::parse_address("10.0.0.0"));
}

TEST(Ipv4, NetworkTextsStrictAndNot) {
  struct Case {
    std::string text;
    bool strict_ok;  // parse_network(text, strict)
    bool loose_ok;   // parse_network(text, not strict)
    bool bare_ok;    // parse_network(text, not strict, bare allowed)
    std::string form;  // str() of the loose parse
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/24", true, true, true, "10.0.0.0/24"},
      {"0.0.0.0/0", true, true, true, "0.0.0.0/0"},
      {"10.1.2.3/32", true, true, true, "10.1.2.3/32"},
      {"10.0.0.0/31", true, true, true, "10.0.0.0/31"},
      {"10.0.0.0/8", true, true, true, "10.0.0.0/8"},
      // host bits beyond the prefix: refused when strict, cleared when not
      {"10.0.0.5/24", false, true, true, "10.0.0.0/24"},
      {"10.1.2.3/0", false, true, true, "0.0.0.0/0"},
      {"10.0.0.1/31", false, true, true, "10.0.0.0/31"},
      {"255.255.255.255/1", false, true, true, "128.0.0.0/1"},
      // a bare address only with allow_bare, as its /32
      {"10.1.2.3", false, false, true, "10.1.2.3/32"},
      {"10.0.0.0/33", false, false, false, ""},
      {"10.0.0.0/024", false, false, false, ""},
      {"10.0.0.0/00", false, false, false, ""},
      {"10.0.0.0/-1", false, false, false, ""},
      {"10.0.0.0/+8", false, false, false, ""},
      {"10.0.0.0/", false, false, false, ""},
      {"10.0.0.0/ 8", false, false, false, ""},
      {"10.0.0.0 /8", false, false, false, ""},
      {"10.0.0.0/8 ", false, false, false, ""},
      {"10.0.0.0/8/8", false, false, false, ""},
      {"10.0.0.0/100", false, false, false, ""},
      {"10.0.0/8", false, false, false, ""},
      {"010.0.0.0/8", false, false, false, ""},
      {"/8", false, false, false, ""},
      {"", false, false, false, ""},
      {"default", false, false, false, ""},
      {"10.1.0.0/16; reboot", false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(ipv4::parse_network(c.text).has_value(), c.strict_ok);
    EXPECT_EQ(ipv4::is_network(c.text), c.strict_ok);
    EXPECT_EQ(ipv4::is_network(c.text, false), c.loose_ok);
    auto loose = ipv4::parse_network(c.text, false);
    EXPECT_EQ(loose.has_value(), c.loose_ok);
    auto bare = ipv4::parse_network(c.text, false, true);
    // Must hold before bare is used. As an ASSERT it ends the whole test at the first mismatch, so
    // later rows are not tried.
    ASSERT_EQ(bare.has_value(), c.bare_ok);
    // The form is compared with this parse because it succeeds for every row that has a form,
    // including the bare address, which the loose parse refuses.
    if (bare) {
      EXPECT_EQ(bare->str(), c.form);
    }
    // Strict with a bare address allowed: the /32 has no host bits.
    EXPECT_EQ(ipv4::parse_network(c.text, true, true).has_value(), c.strict_ok || c.text == "10.1.2.3");
  }
}

TEST(Ipv4, RequireNetworkSaysWhatIsWrong) {
  // This call and the next expect the same network: the strict one gets clean host bits, the loose
  // one clears the 5.
  EXPECT_EQ(ipv4::require_network("10.0.0.0/24"), (ipv4::Network{{0x0A000000u}, 24}));
  EXPECT_EQ(ipv4::require_network("10.0.0.5/24", false), (ipv4::Network{{0x0A000000u}, 24}));
  struct Case {
    const char* text;
    const char* message;
  };
  // The last row shows how the text is quoted: one that contains a single quote comes out in
  // double quotes, with its newline written as a backslash and n.
  const std::vector<Case> cases = {
      {"10.0.0.5/24", "'10.0.0.5/24' has host bits set"},
      {"10.0.0.0", "'10.0.0.0' is not an IPv4 CIDR block"},
      {"10.0.0.0/33", "'10.0.0.0/33' is not an IPv4 CIDR block"},
      {"a'b\n", "\"a'b\\n\" is not an IPv4 CIDR block"},
  };
  for (const auto& c : cases) {
    try {
      ipv4::require_network(c.text);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining rows still run.
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const std::invalid_argument& e) {
      // rfind from position 0 can match only at the start, so this is a prefix test. The message
      // for malformed text goes on to describe the expected form, which the rows leave out.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

// Covers both ends of the prefix range, where mask and size are special: /0 has 2^32 addresses and
// /32 has one. The /12 row has its boundary inside an octet: 20 host bits make 1u << 20 = 1048576
// addresses, up to 172.31.255.255.
TEST(Ipv4, BlockSizeEdgesAndNthAddress) {
  struct Case {
    const char* cidr;
    std::uint64_t size;
    const char* first;
    const char* second;  // nullptr: none
    const char* last;
    const char* netmask;
  };
  const std::vector<Case> cases = {
      {"10.20.30.0/24", 256, "10.20.30.0", "10.20.30.1", "10.20.30.255", "255.255.255.0"},
      {"0.0.0.0/0", 4294967296ull, "0.0.0.0", "0.0.0.1", "255.255.255.255", "0.0.0.0"},
      {"10.0.0.6/31", 2, "10.0.0.6", "10.0.0.7", "10.0.0.7", "255.255.255.254"},
      {"10.0.0.7/32", 1, "10.0.0.7", nullptr, "10.0.0.7", "255.255.255.255"},
      {"172.16.0.0/12", 1u << 20, "172.16.0.0", "172.16.0.1", "172.31.255.255", "255.240.0.0"},
      {"255.255.255.254/31", 2, "255.255.255.254", "255.255.255.255", "255.255.255.255", "255.255.255.254"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cidr);
    const auto n = ipv4::require_network(c.cidr);
    EXPECT_EQ(n.str(), c.cidr);
    EXPECT_EQ(n.size(), c.size);
    EXPECT_EQ(n.nth(0).str(), c.first);
    EXPECT_EQ(n.last().str(), c.last);
    // size() and last() are computed separately, one by a shift and one from the mask, so this
    // checks that they agree.
    EXPECT_EQ(n.nth(n.size() - 1), n.last());
    EXPECT_EQ(n.netmask().str(), c.netmask);
    EXPECT_THROW(n.nth(n.size()), std::out_of_range);
    // Cut to 32 bits, this number would be 0xFFFFFFFF and pass as the last address of the /0
    // block, so the range check has to use all 64 bits.
    EXPECT_THROW(n.nth(~std::uint64_t{0}), std::out_of_range);
    if (c.second) {
      EXPECT_EQ(ipv4::second_address(c.cidr), c.second);
    } else {
      // A /32 is a valid block, so the error is out_of_range and not the invalid_argument given
      // for bad text.
      EXPECT_THROW(ipv4::second_address(c.cidr), std::out_of_range);
    }
  }
}

// The texts fail in different ways: host bits set, no prefix, an empty prefix, no text, a word,
// and a trailing space. All must give invalid_argument; out_of_range is not derived from it and
// would fail the test.
TEST(Ipv4, SecondAddressRefusesWhatIsNoBlock) {
  for (const char* bad : {"10.20.30.5/24", "10.20.30.0", "10.20.30.0/", "", "subnet-1", "10.20.30.0/24 "}) {
    EXPECT_THROW(ipv4::second_address(bad), std::invalid_argument) << bad;
  }
}

TEST(Ipv4, ContainmentAtTheEdges) {
  struct Case {
    const char* cidr;
    const char* address;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/24", "10.0.0.0", true},
      {"10.0.0.0/24", "10.0.0.255", true},
      {"10.0.0.0/24", "9.255.255.255", false},
      {"10.0.0.0/24", "10.0.1.0", false},
      {"10.0.0.0/24", "110.0.0.1", false},
      {"0.0.0.0/0", "0.0.0.0", true},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"10.0.0.7/32", "10.0.0.7", true},
      {"10.0.0.7/32", "10.0.0.6", false},
      {"10.0.0.6/31", "10.0.0.7", true},
      {"10.0.0.6/31", "10.0.0.8", false},
      {"128.0.0.0/1", "127.255.255.255", false},
      {"128.0.0.0/1", "255.255.255.255", true},
      // malformed input: never inside
      {"10.0.0.5/24", "10.0.0.5", false},
      {"10.0.0.0/24", "10.0.0.256", false},
      {"10.0.0.0/24", "10.0.0.1 ", false},
      {"10.0.0.0", "10.0.0.0", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipv4::network_contains(c.cidr, c.address), c.inside) << c.cidr << " " << c.address;
  }
  // A block built by hand with host bits set still tests by its prefix.
  const ipv4::Network hand{{0x0A000005u}, 24};
  EXPECT_TRUE(hand.contains(*ipv4::parse_address("10.0.0.200")));
  EXPECT_EQ(hand.nth(1).str(), "10.0.0.1");
}

}  // namespace
