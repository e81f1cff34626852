#pragma once
// Raised by a lookup whose value is not there yet, so that a retry wrapper can repeat it.
#include <stdexcept>

namespace vantorel_trialkit::bin::core {

class MissingValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~MissingValueError() override;
};

}  // namespace vantorel_trialkit::bin::core
