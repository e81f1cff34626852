// The registry of recorded GoogleTest tests and the registration step. Nothing here calls
// GoogleTest itself: each record carries a registering function made in the test program, so the
// program's own copy of GoogleTest (a static library) receives the tests.

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "test_utils/runorder/gtest.hpp"
#include "test_utils/runorder/load_ordered_tests.hpp"

namespace vantorel_trialkit::test_utils::runorder {
namespace gtest_detail {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<RecordedTest> tests;
  bool registered = false;
};

Registry& registry() {
  static Registry r;  // built on first use, so static initialisers of any program file may record
  return r;
}

}  // namespace

bool record_test(RecordedTest test) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.tests.push_back(std::move(test));
  return true;
}

}  // namespace gtest_detail

std::size_t register_ordered_tests() {
  using gtest_detail::RecordedTest;
  gtest_detail::Registry& r = gtest_detail::registry();
  std::vector<RecordedTest> recorded;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.registered) return 0;
    recorded = r.tests;
  }

  // One test class per fixture, in order of the fixture's first recorded test.
  std::vector<std::shared_ptr<const TestClass>> classes;
  std::map<const void*, std::shared_ptr<TestClass>> class_of_fixture;
  std::map<std::pair<const TestClass*, std::string>, const RecordedTest*> record_of;
  for (const auto& test : recorded) {
    auto& cls = class_of_fixture[test.fixture_id];
    if (!cls) {
      cls = std::make_shared<TestClass>(test.fixture);
      classes.push_back(cls);
    }
    cls->add_method(test.name, test.line);
    record_of[{cls.get(), test.name}] = &test;
  }

  const TestLoader loader;
  const auto ordered = load_ordered_tests(&loader, loader.load_tests_from_classes(classes), std::nullopt);

  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.registered) return 0;
    r.registered = true;
  }
  std::size_t count = 0;
  for (const auto& test : ordered->tests()) {
    const auto& test_case = static_cast<const TestCase&>(*test);
    const RecordedTest* rec = record_of.at({test_case.test_class().get(), test_case.method_name()});
    rec->register_fn(rec->fixture.c_str(), rec->name.c_str(), rec->file.c_str(), rec->line);
    ++count;
  }
  return count;
}

}  // namespace vantorel_trialkit::test_utils::runorder
