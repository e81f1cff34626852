#include "bin/core/MissingValueError.hpp"

namespace vantorel_trialkit::bin::core {

// Out of line, so the type's identity lives in this library.
MissingValueError::~MissingValueError() = default;

}  // namespace vantorel_trialkit::bin::core
