#pragma once
// Value types shared by the probe library's classes.
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantorel_trialkit::test_utils {

// A remote command's standard output as lines, each with its line feed; std::nullopt (the null
// result) when the command failed to run or its output failed to be read.
using OutputLines = std::optional<std::vector<std::string>>;

// The lines of a command's output as one text (each line keeps its own line feed).
inline std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l;
  return s;
}

// A number as the caller gave it, integer or real: an integer 1 prints as "1", a real 1.0 as
// "1.0" (commands are built from these texts), and both compare by value.
class Number {
 public:
  Number(int v) : real_(false), i_(v), d_(v) {}
  Number(long v) : real_(false), i_(v), d_(static_cast<double>(v)) {}
  Number(long long v) : real_(false), i_(v), d_(static_cast<double>(v)) {}
  Number(bool v) : real_(false), i_(v ? 1 : 0), d_(v ? 1.0 : 0.0) {}  // a flag counts as 0 or 1
  Number(double v) : real_(true), i_(static_cast<long long>(v)), d_(v) {}

  bool is_real() const { return real_; }
  double value() const { return d_; }
  // The integer part, cut toward zero (what "%d" makes of a real).
  long long truncated() const { return i_; }
  // Plain decimal for an integer, the shortest reading-back form with a point for a real.
  std::string str() const;

 private:
  bool real_;
  long long i_;
  double d_;
};

// A command argument that may be text or a number ("80" or 80), written as its text form.
class Arg {
 public:
  Arg(std::string s) : v_(std::move(s)) {}
  Arg(const char* s) : v_(std::string(s)) {}
  Arg(Number n) : v_(n) {}
  Arg(int v) : v_(Number(v)) {}
  Arg(long v) : v_(Number(v)) {}
  Arg(long long v) : v_(Number(v)) {}
  Arg(double v) : v_(Number(v)) {}
  std::string str() const;

 private:
  std::variant<std::string, Number> v_;
};

}  // namespace vantorel_trialkit::test_utils
