#pragma once
// Test helper of the resource tests: the status of the exit request a call makes, or -1.
#include "tests/support/helpers.hpp"

namespace vantorel_trialkit::bin::testfleet::testing {

using vtk_test::exit_status;

}  // namespace vantorel_trialkit::bin::testfleet::testing
