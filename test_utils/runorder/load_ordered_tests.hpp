#pragma once

// The load-tests hook that keeps a test module's test methods in the order in which they are
// written, suite by suite.

#include <memory>
#include <optional>
#include <string>

#include "test_utils/runorder/errors.hpp"
#include "test_utils/runorder/model.hpp"

namespace vantorel_trialkit::test_utils::runorder {

/// Test loader that keeps the tests in the order they were declared in the class.
///
/// `standard_tests` is the module's suite: a sequence of inner suites, one per test class, each
/// holding that class's test cases. The result is a new flat suite of freshly made test cases:
/// inner suites keep their given order, and within each the cases are sorted by the line at
/// which their method's definition begins, then by method name (character-code order); the sort
/// is stable, so a case that occurs twice occurs twice. `loader` and `pattern` are not used and
/// may be null / absent.
///
/// Throws NotASuiteError, NotATestCaseError, UnknownTestMethodError, NoDeclarationLineError or
/// UnorderableClassesError, and passes on whatever TestClass::make_case throws; nothing is
/// caught and no partial suite is returned.
std::shared_ptr<TestSuite> load_ordered_tests(const TestLoader* loader,
                                              const std::shared_ptr<Test>& standard_tests,
                                              const std::optional<std::string>& pattern);

}  // namespace vantorel_trialkit::test_utils::runorder
