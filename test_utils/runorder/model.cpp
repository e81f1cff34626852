/*
 * Builds and describes the tree of test cases that the ordered loader reads and makes anew. A
 * class finds a method by walking from itself up through its bases, and the same walk collects the
 * names from which TestLoader makes a suite, one case per name. Each case made by make_case shares
 * ownership of its class, so a TestClass must already be owned by a shared_ptr when make_case is
 * called.
 */
#include "test_utils/runorder/model.hpp"

#include <set>

#include "test_utils/runorder/errors.hpp"

namespace vantorel_trialkit::test_utils::runorder {

TestClass::TestClass(std::string name, std::shared_ptr<const TestClass> base)
    : name_(std::move(name)), base_(std::move(base)) {}

TestClass& TestClass::add_method(std::string method_name, std::optional<int> declaration_line) {
  methods_.insert_or_assign(std::move(method_name), TestMethod{declaration_line});
  return *this;
}

// The first hit wins, which is how a derived class hides its base's method. The pointer leads into
// that class's map and must not outlive the class.
const TestMethod* TestClass::find_method(std::string_view method_name) const {
  for (const TestClass* c = this; c != nullptr; c = c->base_.get()) {
    auto it = c->methods_.find(method_name);
    if (it != c->methods_.end()) return &it->second;
  }
  return nullptr;
}

std::vector<std::string> TestClass::method_names() const {
  // The set both merges and sorts: test_a and test_shared over a base with test_b and test_shared
  // give test_a, test_b, test_shared.
  std::set<std::string> names;
  for (const TestClass* c = this; c != nullptr; c = c->base_.get()) {
    for (const auto& entry : c->methods_) names.insert(entry.first);
  }
  return {names.begin(), names.end()};
}

std::shared_ptr<TestCase> TestClass::make_case(const std::string& method_name) const {
  if (find_method(method_name) == nullptr) {
    throw UnknownTestMethodError("no such test method in " + name_ + ": " + method_name);
  }
  return std::make_shared<TestCase>(shared_from_this(), method_name);
}

TestCase::TestCase(std::shared_ptr<const TestClass> test_class, std::string method_name)
    : test_class_(std::move(test_class)), method_name_(std::move(method_name)) {}

std::string TestCase::describe() const {
  return (test_class_ ? test_class_->name() : std::string("<no class>")) + "." + method_name_;
}

std::size_t TestSuite::count_test_cases() const {
  std::size_t n = 0;
  // A null element counts as zero, and an inner suite adds the number of its cases, not one.
  for (const auto& t : tests_) {
    if (t) n += t->count_test_cases();
  }
  return n;
}

std::string TestSuite::describe() const {
  const std::size_t n = count_test_cases();
  return "suite of " + std::to_string(n) + (n == 1 ? " test" : " tests");
}

std::shared_ptr<TestSuite> TestLoader::load_tests_from_class(
    const std::shared_ptr<const TestClass>& test_class) const {
  auto suite = std::make_shared<TestSuite>();
  for (const auto& name : test_class->method_names()) suite->add_test(test_class->make_case(name));
  return suite;
}

std::shared_ptr<TestSuite> TestLoader::load_tests_from_classes(
    const std::vector<std::shared_ptr<const TestClass>>& test_classes) const {
  auto suite = std::make_shared<TestSuite>();
  for (const auto& c : test_classes) suite->add_test(load_tests_from_class(c));
  return suite;
}

}  // namespace vantorel_trialkit::test_utils::runorder
