/*
 * Turns IPv4 text into 32-bit numbers and does the block arithmetic with masks on them.
 * read_number and read_address consume text from a shared position, and their callers check that
 * nothing is left over. parse builds on them and reports a Fault, which parse_network reduces to
 * an empty optional and require_network turns into an exception with a message. The Network
 * methods mask the stored address again, so they also work on a block built by hand with host bits
 * set.
 */
#include "platform/util/ipv4.hpp"

#include <stdexcept>

#include "platform/text/text.hpp"

namespace platform::ipv4 {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number 0..hi at text[pos...]: 1 to 3 digits, no leading zero unless the number is 0.
// Advances pos past it.
std::optional<std::uint32_t> read_number(std::string_view text, std::size_t& pos, std::uint32_t hi) {
  const std::size_t start = pos;
  std::uint32_t v = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    // Stopping at a fourth digit keeps v at 999 or less, so it cannot overflow however long the
    // digit run is.
    if (pos - start == 3) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(text[pos] - '0');
    ++pos;
  }
  const std::size_t n = pos - start;
  if (n == 0 || (n > 1 && text[start] == '0') || v > hi) return std::nullopt;
  return v;
}

std::optional<Address> read_address(std::string_view text, std::size_t& pos) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    auto octet = read_number(text, pos, 255);
    if (!octet) return std::nullopt;
    value = (value << 8) | *octet;
  }
  return Address{value};
}

std::uint32_t mask_of(int prefix) {
  // For prefix 24, 1 << 8 is 256, minus 1 is 0xFF, and inverted it is 0xFFFFFF00. Prefix 0 is
  // handled apart because shifting a 32-bit value by 32 is undefined.
  return prefix <= 0 ? 0u : prefix >= 32 ? 0xFFFFFFFFu : ~((std::uint32_t{1} << (32 - prefix)) - 1);
}

enum class Fault { None, Malformed, HostBits };

// The one parser behind the others: the network, or why there is none.
Fault parse(std::string_view text, bool strict, bool allow_bare, Network& out) {
  std::size_t pos = 0;
  auto address = read_address(text, pos);
  if (!address) return Fault::Malformed;
  int prefix = 32;
  if (pos == text.size()) {
    if (!allow_bare) return Fault::Malformed;
  } else {
    if (text[pos] != '/') return Fault::Malformed;
    ++pos;
    auto p = read_number(text, pos, 32);
    if (!p || pos != text.size()) return Fault::Malformed;
    prefix = static_cast<int>(*p);
  }
  const std::uint32_t mask = mask_of(prefix);
  if (strict && (address->value & ~mask) != 0) return Fault::HostBits;
  out = Network{Address{address->value & mask}, prefix};
  return Fault::None;
}

}  // namespace

std::string Address::str() const {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out += '.';
    out += std::to_string((value >> shift) & 0xFF);
  }
  return out;
}

Address Network::netmask() const { return Address{mask_of(prefix)}; }

Address Network::last() const { return Address{(network.value & mask_of(prefix)) | ~mask_of(prefix)}; }

bool Network::contains(const Address& a) const {
  const std::uint32_t mask = mask_of(prefix);
  return (a.value & mask) == (network.value & mask);
}

std::uint64_t Network::size() const {
  const int p = prefix < 0 ? 0 : prefix > 32 ? 32 : prefix;
  // The result is 64 bits wide because a /0 block holds 2^32 addresses, one more than 32 bits can
  // express.
  return std::uint64_t{1} << (32 - p);
}

Address Network::nth(std::uint64_t n) const {
  if (n >= size()) {
    throw std::out_of_range(str() + " has " + std::to_string(size()) + " addresses, no address number " +
                            std::to_string(n));
  }
  // n is below size() here, so it fits in the host bits: the cast loses nothing and the sum stays
  // inside the block.
  return Address{(network.value & mask_of(prefix)) + static_cast<std::uint32_t>(n)};
}

std::string Network::str() const { return network.str() + "/" + std::to_string(prefix); }

std::optional<Address> parse_address(std::string_view text) {
  std::size_t pos = 0;
  auto a = read_address(text, pos);
  if (!a || pos != text.size()) return std::nullopt;
  return a;
}

std::optional<Network> parse_network(std::string_view text, bool strict, bool allow_bare) {
  Network n;
  if (parse(text, strict, allow_bare, n) != Fault::None) return std::nullopt;
  return n;
}

Network require_network(std::string_view text, bool strict) {
  Network n;
  // allow_bare is false, so a bare address counts as Malformed and gets the message that describes
  // the expected form.
  switch (parse(text, strict, false, n)) {
    case Fault::None:
      return n;
    case Fault::HostBits:
      throw std::invalid_argument(platform::text::quoted(text) + " has host bits set");
    case Fault::Malformed:
      break;
  }
  throw std::invalid_argument(platform::text::quoted(text) +
                              " is not an IPv4 CIDR block (four octets 0-255 and a prefix length 0-32, "
                              "as in 10.0.0.0/24)");
}

bool is_address(std::string_view text) { return parse_address(text).has_value(); }

bool is_network(std::string_view text, bool strict) { return parse_network(text, strict).has_value(); }

std::string second_address(std::string_view cidr) {
  const Network n = require_network(cidr);
  // nth(1) would throw the same type for a /32; checking first gives a message about the missing
  // second address.
  if (n.size() < 2) throw std::out_of_range(n.str() + " holds one address and has no second address");
  return n.nth(1).str();
}

bool network_contains(std::string_view cidr, std::string_view address) {
  auto n = parse_network(cidr);
  auto a = parse_address(address);
  return n && a && n->contains(*a);
}

}  // namespace platform::ipv4
