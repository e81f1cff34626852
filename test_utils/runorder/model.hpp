#pragma once

// A small, plain test model: test classes with their test methods, test cases (one method of one
// class), suites of tests, and a loader that lists a class's methods in name order. The ordered
// loader (load_ordered_tests.hpp) works on it; the GoogleTest bridge (gtest.hpp) builds it from
// the tests a program recorded.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel_trialkit::test_utils::runorder {

class TestCase;

// One test method of a test class.
struct TestMethod {
  // Line at which the method's definition begins, in the source file that holds it; absent
  // when it is not known.
  std::optional<int> declaration_line;
};

// A test class: a name, its own test methods and an optional base class whose methods it
// inherits. Its identity is the object itself: two classes with the same name are different
// classes. Create it with std::make_shared (test cases hold on to their class).
class TestClass : public std::enable_shared_from_this<TestClass> {
 public:
  explicit TestClass(std::string name, std::shared_ptr<const TestClass> base = nullptr);
  virtual ~TestClass() = default;

  const std::string& name() const { return name_; }
  const std::shared_ptr<const TestClass>& base() const { return base_; }

  // Defines a test method of this class (a later definition of the same name replaces the
  // earlier one, and hides a base class's method of that name).
  TestClass& add_method(std::string method_name, std::optional<int> declaration_line);

  // The method of that name, looked up in this class and then in its bases; null if none.
  const TestMethod* find_method(std::string_view method_name) const;

  // Names of every method of this class and its bases, each once, in name order.
  std::vector<std::string> method_names() const;

  // Makes a new test case of this class for one method. Refuses an unknown method with
  // UnknownTestMethodError; a derived class may refuse more (whatever it throws passes on).
  virtual std::shared_ptr<TestCase> make_case(const std::string& method_name) const;

 private:
  std::string name_;
  std::shared_ptr<const TestClass> base_;
  std::map<std::string, TestMethod, std::less<>> methods_;
};

// An element of a suite: a test case or a suite.
class Test {
 public:
  virtual ~Test() = default;
  // Number of test cases in this element and below.
  virtual std::size_t count_test_cases() const = 0;
  // Short description for messages, e.g. "Checkout.test_total" or "suite of 3 tests".
  virtual std::string describe() const = 0;
};

using TestPtr = std::shared_ptr<Test>;

// One test method of one test class. A case made by hand may name a method that its class does
// not have; TestClass::make_case refuses that.
class TestCase : public Test {
 public:
  TestCase(std::shared_ptr<const TestClass> test_class, std::string method_name);

  const std::shared_ptr<const TestClass>& test_class() const { return test_class_; }
  const std::string& method_name() const { return method_name_; }

  std::size_t count_test_cases() const override { return 1; }
  std::string describe() const override;

 private:
  std::shared_ptr<const TestClass> test_class_;
  std::string method_name_;
};

// An ordered sequence of tests, walked from first to last.
class TestSuite : public Test {
 public:
  TestSuite() = default;
  explicit TestSuite(std::vector<TestPtr> tests) : tests_(std::move(tests)) {}

  void add_test(TestPtr test) { tests_.push_back(std::move(test)); }
  const std::vector<TestPtr>& tests() const { return tests_; }

  std::size_t count_test_cases() const override;
  std::string describe() const override;

 private:
  std::vector<TestPtr> tests_;
};

// Builds suites from test classes the way a test framework lists them: a class's methods in
// name order, one inner suite per class.
class TestLoader {
 public:
  virtual ~TestLoader() = default;

  // One test case per method of the class (inherited ones included), in name order.
  virtual std::shared_ptr<TestSuite> load_tests_from_class(
      const std::shared_ptr<const TestClass>& test_class) const;

  // One inner suite per class, in the given order.
  std::shared_ptr<TestSuite> load_tests_from_classes(
      const std::vector<std::shared_ptr<const TestClass>>& test_classes) const;
};

}  // namespace vantorel_trialkit::test_utils::runorder
