// The ordered loader's cases as one table: each row builds a module suite the way a loader (or a
// caller by hand) would, and states the resulting order or the error it must raise.

#include "test_utils/runorder/load_ordered_tests.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace runorder = vantorel_trialkit::test_utils::runorder;
using runorder::TestCase;
using runorder::TestClass;
using runorder::TestLoader;
using runorder::TestPtr;
using runorder::TestSuite;

namespace {

using ClassPtr = std::shared_ptr<TestClass>;

// One entry for make_class. An empty line becomes a method without a declaration line, which the
// ordered loader refuses.
struct Method {
  std::string name;
  std::optional<int> line;
};

// Methods go in through add_method, so a name listed twice keeps the line given last. The new
// class shares ownership of its base and keeps it alive.
ClassPtr make_class(const std::string& name, const std::vector<Method>& methods,
                    std::shared_ptr<const TestClass> base = nullptr) {
  auto cls = std::make_shared<TestClass>(name, std::move(base));
  for (const auto& m : methods) cls->add_method(m.name, m.line);
  return cls;
}

// The module suite a loader builds: one inner suite per class, methods in name order.
std::shared_ptr<TestSuite> loaded(const std::vector<std::shared_ptr<const TestClass>>& classes) {
  return TestLoader().load_tests_from_classes(classes);
}

// Takes the tests exactly as given, so a row can build shapes that TestLoader does not: nested
// suites, two classes in one suite, or the same case twice.
std::shared_ptr<TestSuite> suite_of(std::vector<TestPtr> tests) {
  return std::make_shared<TestSuite>(std::move(tests));
}

// Constructs the case directly and not through make_case, so the method name is not checked. This
// is how "test_missing" gets as far as load_ordered_tests.
TestPtr case_of(const ClassPtr& cls, const std::string& method) {
  return std::make_shared<TestCase>(cls, method);
}

// A class whose construction of a test case fails, as a fixture's constructor may.
class RefusingClass : public TestClass {
 public:
  using TestClass::TestClass;
  // Since case_of does not call this, a row can still build its input from this class. The throw
  // comes only when load_ordered_tests makes its new cases, after sorting.
  std::shared_ptr<TestCase> make_case(const std::string&) const override {
    throw std::runtime_error("fixture construction refused");
  }
};

enum class Error { kNone, kNotASuite, kNotATestCase, kUnknownMethod, kNoLine, kUnorderable, kConstruction };

// One table row. Rows that expect an error leave `expected` empty, because the test returns before
// it compares names.
struct Row {
  std::string name;
  // Called when the row's test runs, not when the table is built. The lambdas copy the class
  // pointers they use, which keeps those classes alive after rows() has returned.
  std::function<std::shared_ptr<runorder::Test>()> standard_tests;
  std::vector<std::string> expected;  // "Class.method" in result order
  Error error = Error::kNone;
  std::string message = "";  // part of the error's text
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Row's namespace.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::vector<Row> rows() {
  // Written order c, a, b: a loader lists a, b, c.
  auto cab = make_class("Cab", {{"test_c", 10}, {"test_a", 20}, {"test_b", 30}});
  // Suite A's class is written below suite B's class.
  auto upper = make_class("Upper", {{"test_y", 1}, {"test_x", 2}});
  auto lower = make_class("Lower", {{"test_q", 50}, {"test_p", 60}});
  // One body bound under several names: digits go one character at a time, upper case first.
  auto same_line = make_class("SameLine", {{"test_z", 3},
                                           {"test_a", 7},
                                           {"test_9", 7},
                                           {"test_10", 7},
                                           {"test_B", 7},
                                           {"test_b", 4}});
  // A base class from another file: its method is placed by its line in that file.
  auto base = make_class("Base", {{"test_inherited", 15}, {"test_overridden", 1}});
  // With the base's methods the lines are 12, 15, 30 and 40. Derived's test_overridden at 30 hides
  // Base's at 1; if the base's line were used, that test would come first.
  auto derived = make_class("Derived", {{"test_first", 12}, {"test_last", 40}, {"test_overridden", 30}}, base);
  auto other = make_class("Other", {{"test_other", 10}});
  auto no_line = make_class("NoLine", {{"test_lineless", std::nullopt}});
  auto refusing = std::make_shared<RefusingClass>("Refusing");
  // The method needs a line: without one, order_key would throw NoDeclarationLineError and
  // make_case would not be reached.
  refusing->add_method("test_r", 1);
  auto empty_class = make_class("Empty", {});

  // The nested suite row expects "suite of 2 tests" because the count goes down through the
  // levels: the nested module suite holds one inner suite, with Upper's two cases.
  return {
      {"empty_input", [] { return std::make_shared<TestSuite>(); }, {}},
      {"empty_inner_suite_contributes_nothing",
       [=] { return loaded({upper, empty_class, lower}); },
       {"Upper.test_y", "Upper.test_x", "Lower.test_q", "Lower.test_p"}},
      {"written_c_a_b_runs_c_a_b", [=] { return loaded({cab}); }, {"Cab.test_c", "Cab.test_a", "Cab.test_b"}},
      {"suites_keep_their_order_whatever_their_lines",
       [=] { return loaded({lower, upper}); },
       {"Lower.test_q", "Lower.test_p", "Upper.test_y", "Upper.test_x"}},
      {"names_on_one_line_in_character_code_order",
       [=] { return loaded({same_line}); },
       {"SameLine.test_z", "SameLine.test_b", "SameLine.test_10", "SameLine.test_9", "SameLine.test_B",
        "SameLine.test_a"}},
      {"duplicate_case_kept_twice",
       [=] {
         return suite_of({suite_of({case_of(cab, "test_b"), case_of(cab, "test_a"), case_of(cab, "test_b")})});
       },
       {"Cab.test_a", "Cab.test_b", "Cab.test_b"}},
      {"inherited_method_placed_by_its_own_line",
       [=] { return loaded({derived}); },
       {"Derived.test_first", "Derived.test_inherited", "Derived.test_overridden", "Derived.test_last"}},
      {"hand_built_suite_of_two_classes_on_different_lines",
       [=] { return suite_of({suite_of({case_of(other, "test_other"), case_of(cab, "test_a"), case_of(upper, "test_y")})}); },
       {"Upper.test_y", "Other.test_other", "Cab.test_a"}},
      {"error_no_suite_at_all", [] { return nullptr; }, {}, Error::kNotASuite, "got nothing"},
      {"error_module_suite_is_a_test_case", [=] { return case_of(cab, "test_a"); }, {}, Error::kNotASuite,
       "got Cab.test_a"},
      {"error_element_is_not_a_suite",
       [=] { return suite_of({loaded({cab})->tests()[0], case_of(cab, "test_a")}); },
       {},
       Error::kNotASuite,
       "test suite expected, got Cab.test_a"},
      {"error_nested_suite",
       [=] { return suite_of({suite_of({case_of(cab, "test_a"), loaded({upper})})}); },
       {},
       Error::kNotATestCase,
       "test case expected, got suite of 2 tests"},
      {"error_unknown_method",
       [=] { return suite_of({suite_of({case_of(cab, "test_missing")})}); },
       {},
       Error::kUnknownMethod,
       "no such test method in Cab: test_missing"},
      {"error_method_without_line", [=] { return loaded({no_line}); }, {}, Error::kNoLine,
       "NoLine.test_lineless has no declaration line"},
      {"error_two_classes_on_one_line",
       [=] { return suite_of({suite_of({case_of(cab, "test_c"), case_of(other, "test_other")})}); },
       {},
       Error::kUnorderable,
       "test classes Cab and Other both declare a test method on line 10"},
      {"error_of_test_case_construction_passes_through",
       [=] { return suite_of({suite_of({case_of(refusing, "test_r")})}); },
       {},
       Error::kConstruction,
       "fixture construction refused"},
  };
}

// A suite left inside the result would show up as "suite of N tests", so comparing these names
// also catches a result that is not flat. The elements must not be null.
std::vector<std::string> names_of(const TestSuite& suite) {
  std::vector<std::string> names;
  for (const auto& t : suite.tests()) names.push_back(t->describe());
  return names;
}

class LoadOrderedTests : public testing::TestWithParam<Row> {};

// A row with an error ends in the switch. The others go on to check the order, then that the cases
// are new, then a second call with other arguments.
TEST_P(LoadOrderedTests, Orders) {
  const Row& row = GetParam();
  const auto standard_tests = row.standard_tests();
  const TestLoader loader;
  // Wrapped in a lambda so that the throw happens inside expect_error's try block. The input is
  // built before that, so an error in building it is not taken for the expected one.
  auto call = [&] { return runorder::load_ordered_tests(&loader, standard_tests, std::nullopt); };

  // Only the type of `tag` matters: it selects the exception to catch. An exception of an
  // unrelated type leaves the lambda, and GoogleTest reports it as a failure.
  auto expect_error = [&](auto tag) {
    using E = decltype(tag);
    try {
      call();
      ADD_FAILURE() << "no error raised";
    } catch (const E& e) {
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
    }
  };
  switch (row.error) {
    case Error::kNone: break;
    case Error::kNotASuite: return expect_error(runorder::NotASuiteError(""));
    case Error::kNotATestCase: return expect_error(runorder::NotATestCaseError(""));
    case Error::kUnknownMethod: return expect_error(runorder::UnknownTestMethodError(""));
    case Error::kNoLine: return expect_error(runorder::NoDeclarationLineError(""));
    case Error::kUnorderable: return expect_error(runorder::UnorderableClassesError(""));
    // The type is as general as the one RefusingClass throws, so the message check is what ties
    // the caught error to that class.
    case Error::kConstruction: return expect_error(std::runtime_error(""));
  }

  const auto result = call();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(names_of(*result), row.expected);

  // Flat, made of fresh test cases only, none of them taken over from the input.
  std::set<const runorder::Test*> given;
  // The static casts rely on the call above: it returned, so as_suite has already found a suite at
  // both levels.
  for (const auto& inner : static_cast<const TestSuite&>(*standard_tests).tests()) {
    for (const auto& t : static_cast<const TestSuite&>(*inner).tests()) given.insert(t.get());
  }
  for (const auto& t : result->tests()) {
    ASSERT_NE(dynamic_cast<const TestCase*>(t.get()), nullptr) << t->describe();
    // Comparing addresses works because standard_tests still owns the input cases, so a new case
    // cannot have been given the address of a freed one.
    EXPECT_EQ(given.count(t.get()), 0u) << t->describe() << " was reused";
  }

  // The loader and the pattern do not matter.
  EXPECT_EQ(names_of(*runorder::load_ordered_tests(nullptr, standard_tests, std::string("test*.cpp"))),
            row.expected);
}

// Row names become part of the test names, so each must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, LoadOrderedTests, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

// The loader that builds the module suite lists methods in name order, inherited ones once.
TEST(TestLoaderTest, ListsMethodsInNameOrderWithInheritedOnesOnce) {
  // The lines run against the names: by line the order would be test_b (1), test_shared (8),
  // test_a (9). The expected list shows that this loader ignores them.
  auto base = make_class("Base", {{"test_b", 1}, {"test_shared", 2}});
  auto derived = make_class("Derived", {{"test_a", 9}, {"test_shared", 8}}, base);
  const auto suite = TestLoader().load_tests_from_class(derived);
  EXPECT_EQ(names_of(*suite), (std::vector<std::string>{"Derived.test_a", "Derived.test_b", "Derived.test_shared"}));
  EXPECT_EQ(derived->find_method("test_shared")->declaration_line, 8);
  EXPECT_THROW(derived->make_case("test_none"), runorder::UnknownTestMethodError);
}

}  // namespace
