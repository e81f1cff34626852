#include "test_utils/runorder/load_ordered_tests.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace vantorel_trialkit::test_utils::runorder {
namespace {

// Order of one test case: declaration line, then test class (sameness only), then method name.
struct OrderKey {
  int line;
  std::shared_ptr<const TestClass> test_class;
  std::string method_name;
};

std::string describe(const TestPtr& test) { return test ? test->describe() : "nothing"; }

const TestSuite& as_suite(const TestPtr& test) {
  const auto* suite = dynamic_cast<const TestSuite*>(test.get());
  if (suite == nullptr) throw NotASuiteError("test suite expected, got " + describe(test));
  return *suite;
}

OrderKey order_key(const TestPtr& test) {
  const auto* test_case = dynamic_cast<const TestCase*>(test.get());
  if (test_case == nullptr) throw NotATestCaseError("test case expected, got " + describe(test));
  const auto& test_class = test_case->test_class();
  const std::string& name = test_case->method_name();
  const TestMethod* method = test_class ? test_class->find_method(name) : nullptr;
  if (method == nullptr) {
    throw UnknownTestMethodError("no such test method in " +
                                 (test_class ? test_class->name() : std::string("<no class>")) +
                                 ": " + name);
  }
  if (!method->declaration_line) {
    throw NoDeclarationLineError("test method " + test_case->describe() +
                                 " has no declaration line");
  }
  return OrderKey{*method->declaration_line, test_class, name};
}

// Different classes on one line have no order. A comparator that cannot order two elements
// would break the sort, so such a pair is refused before sorting.
void refuse_unorderable(const std::vector<OrderKey>& ordered) {
  std::unordered_map<int, const TestClass*> class_of_line;
  for (const auto& key : ordered) {
    auto [it, inserted] = class_of_line.emplace(key.line, key.test_class.get());
    if (!inserted && it->second != key.test_class.get()) {
      throw UnorderableClassesError("test classes " + it->second->name() + " and " +
                                    key.test_class->name() + " both declare a test method on line " +
                                    std::to_string(key.line) + "; their tests cannot be ordered");
    }
  }
}

}  // namespace

std::shared_ptr<TestSuite> load_ordered_tests(const TestLoader* /*loader*/,
                                              const std::shared_ptr<Test>& standard_tests,
                                              const std::optional<std::string>& /*pattern*/) {
  std::vector<TestPtr> ordered_cases;
  for (const auto& inner : as_suite(standard_tests).tests()) {
    std::vector<OrderKey> ordered;
    for (const auto& test : as_suite(inner).tests()) ordered.push_back(order_key(test));
    refuse_unorderable(ordered);
    // Within one line all keys share a class, so line and name decide.
    std::stable_sort(ordered.begin(), ordered.end(), [](const OrderKey& a, const OrderKey& b) {
      if (a.line != b.line) return a.line < b.line;
      return a.method_name < b.method_name;
    });
    for (const auto& key : ordered) ordered_cases.push_back(key.test_class->make_case(key.method_name));
  }
  return std::make_shared<TestSuite>(std::move(ordered_cases));
}

}  // namespace vantorel_trialkit::test_utils::runorder
