#pragma once

// Errors of the ordered test loader. The loader catches nothing: each of these ends the call at
// once and passes to whoever called it; no suite, not even a partial one, is returned.

#include <stdexcept>
#include <string>

namespace vantorel_trialkit::test_utils::runorder {

// Base of every error the loader raises itself.
class RunOrderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The module suite, or one of its elements, is not a suite and cannot be walked.
class NotASuiteError : public RunOrderError {
 public:
  using RunOrderError::RunOrderError;
};

// An element of an inner suite is not a test case (for example a suite nested one level deeper).
class NotATestCaseError : public RunOrderError {
 public:
  using RunOrderError::RunOrderError;
};

// A test case names a test method that its test class does not have.
class UnknownTestMethodError : public RunOrderError {
 public:
  using RunOrderError::RunOrderError;
};

// A test method was found but does not know the line at which its definition begins.
class NoDeclarationLineError : public RunOrderError {
 public:
  using RunOrderError::RunOrderError;
};

// Two tests of one inner suite belong to different test classes and share a declaration line:
// the classes have no order, so the tests cannot be sorted.
class UnorderableClassesError : public RunOrderError {
 public:
  using RunOrderError::RunOrderError;
};

}  // namespace vantorel_trialkit::test_utils::runorder
