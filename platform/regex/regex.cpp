// Runs regular expressions through PCRE2 and hands back Match objects that own copies of the
// matched text. Every public search takes its compiled pattern from one process-wide cache and
// passes it to match_at(), either once or repeatedly through find_every(). Threads share only the
// cache, behind its mutex, and the compiled patterns, which matching does not change; the lock is
// not held while compiling or matching. The width macro must be defined before pcre2.h is
// included, because it makes the unsuffixed PCRE2 names mean the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/regex/regex.hpp"

#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <pcre2.h>

namespace platform::regex {

namespace {

std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  // The size is counted in code units, which are bytes at this width. A negative result, as for an
  // unknown code, falls back to the bare number.
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

// This and the two deleters below let std::unique_ptr own PCRE2 objects, so they are released when
// compile() or match_at() throws.
struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* ctx) const { pcre2_compile_context_free(ctx); }
};

// A compiled pattern. pcre2_code is read-only during matching, so one instance serves all threads.
struct Compiled {
  std::unique_ptr<pcre2_code, CodeDeleter> code;
  // Capturing groups only, without the whole match, so a result has groups + 1 spans.
  std::size_t groups = 0;
};

std::shared_ptr<const Compiled> compile(std::string_view pattern) {
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> ctx(pcre2_compile_context_create(nullptr));
  if (!ctx) throw std::bad_alloc();
  // Only "\n" ends a line, whatever the library's build default is.
  pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
  // Makes \R match any Unicode line ending, independent of the newline setting above.
  pcre2_set_bsr(ctx.get(), PCRE2_BSR_UNICODE);

  int code = 0;
  PCRE2_SIZE offset = 0;
  // The length is passed, so the view needs no terminating zero. PCRE2_MATCH_INVALID_UTF makes bad
  // bytes in a subject match nothing instead of failing the call, and PCRE2_UCP makes \d, \w, \s
  // and \b follow Unicode properties.
  pcre2_code* raw = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_UCP, &code, &offset,
                                  ctx.get());
  if (!raw) {
    throw error(error_text(code) + " at position " + std::to_string(offset) + " of pattern \"" +
                std::string(pattern) + "\"");
  }
  auto compiled = std::make_shared<Compiled>();
  compiled->code.reset(raw);
  // JIT when the machine allows it; the interpreter gives the same results otherwise.
  (void)pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE);
  // The query writes a 32-bit value, so it cannot go straight into the std::size_t field.
  uint32_t count = 0;
  pcre2_pattern_info(raw, PCRE2_INFO_CAPTURECOUNT, &count);
  compiled->groups = count;
  return compiled;
}

// Bounded cache of compiled patterns, least recently used dropped first.
class Cache {
 public:
  // Returns shared ownership, so a pattern pushed out of the cache by another thread stays alive
  // until its current users are done.
  std::shared_ptr<const Compiled> get(std::string_view pattern) {
    {
      std::lock_guard lock(mutex_);
      auto it = index_.find(std::string(pattern));
      if (it != index_.end()) {
        // Moves the entry to the front by relinking its node, which keeps the iterators stored in
        // index_ valid.
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
    }
    // Compile outside the lock; two threads compiling the same pattern at once is harmless.
    auto compiled = compile(pattern);
    std::lock_guard lock(mutex_);
    auto it = index_.find(std::string(pattern));
    // Another thread may have added the pattern since the first lookup. Without this check the
    // list would get a second entry for it while the index kept pointing to the first, and
    // dropping either would remove the shared key.
    if (it != index_.end()) return it->second->second;
    order_.emplace_front(std::string(pattern), compiled);
    index_.emplace(order_.front().first, order_.begin());
    while (order_.size() > kCapacity) {
      // The index goes first, since the key is read from the list entry that the next line
      // destroys.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return compiled;
  }

 private:
  static constexpr std::size_t kCapacity = 512;
  using Entry = std::pair<std::string, std::shared_ptr<const Compiled>>;
  std::mutex mutex_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

Cache& cache() {
  // Created on first use; the language makes this initialisation safe when several threads arrive
  // together.
  static Cache instance;
  return instance;
}

// One match attempt at `start`; std::nullopt when there is none.
std::optional<Match> match_at(const Compiled& compiled, std::string_view subject, std::size_t start,
                              uint32_t options) {
  // Match data is written during matching, so each call has its own.
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(compiled.code.get(), nullptr));
  if (!data) throw std::bad_alloc();
  // Passes an offset instead of a shortened subject, so "^", \b and lookbehinds still see the text
  // before `start` and offsets count from the beginning of the whole subject.
  const int rc = pcre2_match(compiled.code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), start, options, data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  // Any other negative code means the engine gave up, for instance at its backtracking limit,
  // which must not pass for "no match".
  if (rc < 0) throw error("regular expression match failed: " + error_text(rc));

  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  std::vector<std::optional<Match::Span>> spans(compiled.groups + 1);
  for (std::size_t g = 0; g <= compiled.groups; ++g) {
    // Group g has its bounds at 2g and 2g + 1. For "(a)|(b)" on "xb" the whole match and group 2
    // are both 1 to 2, while group 1 is unset and stays std::nullopt.
    if (ovector[2 * g] == PCRE2_UNSET) continue;
    spans[g] = Match::Span{ovector[2 * g], ovector[2 * g + 1]};
  }
  return Match(subject, std::move(spans));
}

// Start of the character after the one at `pos` (an invalid byte counts as one character).
std::size_t next_char(std::string_view s, std::size_t pos) {
  // Steps over the first byte, then over continuation bytes, whose top bits are 10. For the two
  // bytes C3 A9, position 0 becomes 2; stopping at 1 would land inside the character.
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

Match::Match(std::string_view subject, std::vector<std::optional<Span>> spans)
    : spans_(std::move(spans)) {
  // The texts are copied out of the subject, so a Match remains usable after the subject is gone.
  // Both vectors keep one entry per group, at the same index.
  texts_.reserve(spans_.size());
  for (const auto& span : spans_) {
    if (span)
      texts_.emplace_back(std::string(subject.substr(span->first, span->second - span->first)));
    else
      texts_.emplace_back(std::nullopt);
  }
}

std::optional<std::string> Match::group(std::size_t n) const {
  if (n >= texts_.size()) throw std::out_of_range("no such group: " + std::to_string(n));
  return texts_[n];
}

std::vector<std::optional<std::string>> Match::groups() const {
  // Skips entry 0, the whole match, which must therefore exist; match_at() always supplies it.
  return {texts_.begin() + 1, texts_.end()};
}

std::optional<Match::Span> Match::span(std::size_t n) const {
  if (n >= spans_.size()) throw std::out_of_range("no such group: " + std::to_string(n));
  return spans_[n];
}

std::optional<Match> search(std::string_view pattern, std::string_view subject) {
  const auto compiled = cache().get(pattern);
  return match_at(*compiled, subject, 0, 0);
}

bool matches(std::string_view pattern, std::string_view subject) {
  return search(pattern, subject).has_value();
}

namespace {

// Collects the matches from left to right. "a*" on "baa" gives "" at 0, finds nothing non-empty
// there, steps to 1 for "aa", then gives "" at 3 and stops.
std::vector<Match> find_every(const Compiled& compiled, std::string_view subject) {
  std::vector<Match> found;
  std::size_t pos = 0;
  bool after_empty = false;
  // The end position is included because an empty match is possible there.
  while (pos <= subject.size()) {
    std::optional<Match> m;
    if (after_empty) {
      // After an empty match, first look for a non-empty match at the same place, then move on.
      m = match_at(compiled, subject, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED);
      if (!m) {
        if (pos >= subject.size()) break;
        pos = next_char(subject, pos);
        m = match_at(compiled, subject, pos, 0);
      }
    } else {
      m = match_at(compiled, subject, pos, 0);
    }
    if (!m) break;
    // An empty match leaves `pos` where it was, so without this flag the next round would find the
    // same match forever.
    after_empty = m->start() == m->end();
    pos = m->end();
    found.push_back(std::move(*m));
  }
  return found;
}

}  // namespace

std::vector<Match> finditer(std::string_view pattern, std::string_view subject) {
  return find_every(*cache().get(pattern), subject);
}

std::vector<std::string> findall(std::string_view pattern, std::string_view subject) {
  const auto compiled = cache().get(pattern);
  // Checked before any matching, so such a pattern is refused even when the subject has no match.
  if (compiled->groups > 1)
    throw std::invalid_argument("pattern has several groups; use findall_groups");
  const std::size_t g = compiled->groups;  // 0: the whole match, 1: the group
  std::vector<std::string> out;
  for (const auto& m : find_every(*compiled, subject)) out.push_back(m.group(g).value_or(""));
  return out;
}

std::vector<std::vector<std::string>> findall_groups(std::string_view pattern,
                                                     std::string_view subject) {
  std::vector<std::vector<std::string>> out;
  for (const auto& m : finditer(pattern, subject)) {
    std::vector<std::string> row;
    // Decided by the pattern, not by what matched: "(\w)(\d)?" on "a1b" gives the rows "a", "1"
    // and "b", "", both of full width.
    if (m.group_count() == 0) {
      row.push_back(m.str());
    } else {
      for (const auto& g : m.groups()) row.push_back(g.value_or(""));
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::string escape(std::string_view literal) {
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(literal.size() * 2);
  for (const char c : literal) {
    // A backslash before a punctuation or whitespace character makes it literal even where it has
    // no special meaning. Bytes of multi-byte characters are not in the list, so UTF-8 text stays
    // intact. "10.1" becomes "10\.1".
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace platform::regex
