/*
 * Defines the constructor and destructor of VantorelException, which keeps its message in
 * std::runtime_error.
 */
#include "bin/lib/kvt_except.hpp"

namespace vantorel_trialkit::bin::lib {

VantorelException::VantorelException(const std::string& message) : std::runtime_error(message) {}
VantorelException::~VantorelException() = default;

}  // namespace vantorel_trialkit::bin::lib
