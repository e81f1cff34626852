#pragma once
// The error of the controller API sender: every attempt of a request failed.
#include <stdexcept>
#include <string>

namespace vantorel_trialkit::bin::lib {

class VantorelException : public std::runtime_error {
 public:
  explicit VantorelException(const std::string& message);
  ~VantorelException() override;
};

}  // namespace vantorel_trialkit::bin::lib
