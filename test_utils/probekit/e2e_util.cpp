/*
 * Formats values for reports and log lines, and turns raw capture bytes into text that can be
 * searched and printed. The functions are stateless; missing values and failed matches share the
 * same "None" form.
 */
#include "test_utils/probekit/e2e_util.hpp"

#include "platform/text/text.hpp"

namespace vantorel_trialkit::test_utils::e2e {

namespace text = platform::text;

std::string or_none(const std::optional<std::string>& value) { return value ? *value : text::none(); }

std::string table_line(const std::vector<std::string>& cells, std::size_t first, std::size_t col) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i == 0) {
      line += text::ljust(cells[i], first);
    } else {
      line += "|" + text::ljust(cells[i], col);
    }
  }
  return line;
}

std::string capture_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Unsigned, because where plain char is signed a byte such as 0xC3 would be negative and pass
  // the ASCII test.
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
  }
  std::size_t b = out.find_first_not_of('\n');
  if (b == std::string::npos) return {};
  std::size_t e = out.find_last_not_of('\n');
  return out.substr(b, e - b + 1);
}

// Match offsets count bytes, so the prefix and the match are measured again in code points: a
// match at bytes 3 to 5 after one U+FFFD (three bytes) prints as span=(1, 3).
std::string describe_match(const std::optional<platform::regex::Match>& m, std::string_view subject) {
  if (!m) return text::none();
  std::size_t start = text::code_points(subject.substr(0, m->start()));
  std::size_t end = start + text::code_points(subject.substr(m->start(), m->end() - m->start()));
  return "span=(" + text::unsigned_integer(start) + ", " + text::unsigned_integer(end) +
         "), text=" + text::quoted(m->str());
}

}  // namespace vantorel_trialkit::test_utils::e2e
