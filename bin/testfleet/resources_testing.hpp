#pragma once
// Test helper of the resource tests: the status of the exit request a call makes, or -1.
#include "platform/util/exit.hpp"

namespace vantorel_trialkit::bin::testfleet::testing {

template <typename F>
int exit_status(F&& f) {
  try {
    f();
  } catch (const platform::ExitRequest& e) {
    return e.status;
  }
  return -1;
}

}  // namespace vantorel_trialkit::bin::testfleet::testing
