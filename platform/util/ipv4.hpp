#pragma once
// IPv4 addresses and CIDR blocks: strict parsing of dotted quads and "a.b.c.d/n", the n-th address
// of a block, its size and containment.
//
//   auto net = platform::ipv4::parse_network("10.20.30.0/24");     // std::nullopt when malformed
//   net->nth(1).str();                                              // "10.20.30.1"
//   platform::ipv4::second_address("10.20.30.0/24");                // "10.20.30.1"
//   platform::ipv4::network_contains("10.0.0.0/8", "10.255.0.1");   // true
//
// Text forms accepted: four decimal octets 0..255 separated by dots, without leading zeros ("01"),
// blanks, signs or empty parts; a prefix length 0..32 after one "/", without leading zeros.
// Nothing around the text is trimmed.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ipv4 {

struct Address {
  std::uint32_t value = 0;  // host order: 10.0.0.1 is 0x0A000001

  std::string str() const;  // dotted decimal
  friend auto operator<=>(const Address&, const Address&) = default;
};

struct Network {
  Address network;  // the network address (host bits clear when made by the parsers)
  int prefix = 0;   // 0..32

  Address netmask() const;  // 255.255.255.0 for /24; 0.0.0.0 for /0
  Address last() const;     // the highest address of the block
  bool contains(const Address& a) const;
  // The n-th address from the network address (nth(0) is the network address itself); throws
  // std::out_of_range when n >= size().
  Address nth(std::uint64_t n) const;
  std::uint64_t size() const;  // 2^(32 - prefix): 256 for /24, 1 for /32, 2^32 for /0
  std::string str() const;     // "10.0.0.0/24"

  friend bool operator==(const Network&, const Network&) = default;
};

// A strict dotted quad, else std::nullopt.
std::optional<Address> parse_address(std::string_view text);

// "a.b.c.d/n", else std::nullopt. strict: host bits beyond the prefix must be 0 ("10.0.0.5/24" is
// refused); not strict: they are cleared ("10.0.0.5/24" gives 10.0.0.0/24). allow_bare: a bare
// address counts as its /32 block.
std::optional<Network> parse_network(std::string_view text, bool strict = true, bool allow_bare = false);

// parse_network without allow_bare, but a malformed text throws std::invalid_argument whose message
// names the text and what is wrong with it ("'10.0.0.5/24' has host bits set").
Network require_network(std::string_view text, bool strict = true);

bool is_address(std::string_view text);
bool is_network(std::string_view text, bool strict = true);

// The second address of a CIDR block, its network address plus one ("10.20.30.0/24" ->
// "10.20.30.1"). Throws std::invalid_argument (as require_network, strict) for text that is not a
// CIDR block, and std::out_of_range for a /32 block, which has no second address.
std::string second_address(std::string_view cidr);

// Whether the CIDR block (strict, as parse_network) holds the address; false when either text is
// malformed.
bool network_contains(std::string_view cidr, std::string_view address);

}  // namespace platform::ipv4
