#pragma once

// Ordered test loading: the test model and the load-tests hook. The GoogleTest bridge is in
// "test_utils/runorder/gtest.hpp".

#include "test_utils/runorder/errors.hpp"
#include "test_utils/runorder/load_ordered_tests.hpp"
#include "test_utils/runorder/model.hpp"
