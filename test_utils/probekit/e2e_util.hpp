#pragma once
// Small helpers of the test-instance handles and E2ETest: printed forms, table lines and the
// treatment of capture text. Not part of the library's interface.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex/regex.hpp"

namespace vantorel_trialkit::test_utils::e2e {

inline constexpr const char* kLoggerName = "vantorel_trialkit.test_utils.probekit";
inline constexpr const char* kSuccessSource = "private vm's internet packet sent with expect source ip";

// The text of a field, "None" when it is absent.
std::string or_none(const std::optional<std::string>& value);

// One line of a report table: cell 0 padded to `first`, every further cell preceded by "|" and
// padded to `col` (by code points; a longer value is written whole).
std::string table_line(const std::vector<std::string>& cells, std::size_t first, std::size_t col);

// Capture text from the bytes that a capture file holds: ASCII, every byte outside ASCII
// replaced by U+FFFD, line feeds removed from both ends.
std::string capture_text(std::string_view bytes);

// How the "match: %s" line describes a search result: "None" when nothing matched, else
// "span=(START, END), text=QUOTED" with code-point offsets into the searched text.
std::string describe_match(const std::optional<platform::regex::Match>& m, std::string_view subject);

}  // namespace vantorel_trialkit::test_utils::e2e
