// Regular-expression search over UTF-8 text with the semantics the package's patterns assume:
// unanchored search, no flags, "." matches every character but "\n" (so it matches "\r"), "$"
// matches at the end or before a final "\n", and \d \w \s \b are Unicode-aware. Subjects that are
// not valid UTF-8 never raise: an invalid byte simply matches nothing.
//
// Values are put into patterns as they are wherever the package says so; escape() exists for the
// callers that need a literal.
//
// Compiled patterns are cached (bounded, keyed by pattern text); every function is safe to call
// from many threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::regex {

// An invalid pattern (message: the engine's text, the offset and the pattern), or a match that the
// engine gave up on (backtracking limit).
class error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Match {
 public:
  using Span = std::pair<std::size_t, std::size_t>;

  Match(std::string_view subject, std::vector<std::optional<Span>> spans);

  // Group n (0 is the whole match); std::nullopt when the group did not take part.
  // std::out_of_range when the pattern has no such group.
  std::optional<std::string> group(std::size_t n = 0) const;
  // Groups 1..n in order.
  std::vector<std::optional<std::string>> groups() const;
  // The whole match.
  std::string str() const { return *group(0); }
  // Byte offsets of the whole match in the subject.
  std::size_t start() const { return spans_[0]->first; }
  std::size_t end() const { return spans_[0]->second; }
  // Byte offsets of group n; std::nullopt when it did not take part.
  std::optional<Span> span(std::size_t n) const;
  // Number of capturing groups of the pattern.
  std::size_t group_count() const { return spans_.size() - 1; }

 private:
  std::vector<std::optional<std::string>> texts_;
  std::vector<std::optional<Span>> spans_;
};

// First match anywhere in the subject.
std::optional<Match> search(std::string_view pattern, std::string_view subject);
// True when search() finds a match.
bool matches(std::string_view pattern, std::string_view subject);

// Every non-overlapping match from left to right (an empty match right after a match is kept).
std::vector<Match> finditer(std::string_view pattern, std::string_view subject);
// No group: the whole matches; one group: group 1 of each match ("" when it did not take part).
// A pattern with several groups is std::invalid_argument: use findall_groups.
std::vector<std::string> findall(std::string_view pattern, std::string_view subject);
// One row per match: groups 1..n ("" for a group that did not take part); a pattern without
// groups gives rows of one item, the whole match.
std::vector<std::vector<std::string>> findall_groups(std::string_view pattern,
                                                     std::string_view subject);

// The text with a backslash before every character that is special in a pattern.
std::string escape(std::string_view literal);

}  // namespace platform::regex
