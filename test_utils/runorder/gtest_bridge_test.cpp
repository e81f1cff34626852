// Runs RUNORDER_TEST_F tests through GoogleTest and checks what the registration step did: how
// many tests it registered, where GoogleTest thinks they are written, the order in which they
// ran, and that the fixtures' suite-level set-up ran once per fixture.

#include <cstdio>
#include <string>
#include <vector>

#include "test_utils/runorder/gtest.hpp"

namespace {

// Names in "Suite.test" form, appended by the listener as each test starts and compared in main
// after the run.
std::vector<std::string> run_order;
int ledger_suite_setups = 0;
int ledger_suite_teardowns = 0;

class RunOrderListener : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& info) override {
    run_order.push_back(std::string(info.test_suite_name()) + "." + info.name());
  }
};

}  // namespace

// GoogleTest builds a new fixture object for each test, so `entries` starts with one element every
// time: `post` grows it to 2, yet `Close`, which runs later, sees 1 again.
class Ledger : public testing::Test {
 protected:
  static void SetUpTestSuite() { ++ledger_suite_setups; }
  static void TearDownTestSuite() { ++ledger_suite_teardowns; }
  void SetUp() override { entries.push_back("opening balance"); }
  std::vector<std::string> entries;
};

class Archive : public testing::Test {};

// Registered at start-up by GoogleTest itself, so it comes first in its suite.
TEST_F(Ledger, opened) { EXPECT_EQ(entries.size(), 1u); }

RUNORDER_TEST_F(Ledger, post) {
  entries.push_back("rent");
  EXPECT_EQ(entries.size(), 2u);
}

// Must stay on the line directly above the `audit` test, with nothing between them: the + 1 is
// what makes it equal that test's line.
constexpr int kAuditLine = __LINE__ + 1;
RUNORDER_TEST_F(Ledger, audit) { EXPECT_EQ(entries.front(), "opening balance"); }

// Written before "2_unpack" although it sorts after it by name, so an order by name would show up
// in the run-order check.
RUNORDER_TEST_F(Archive, Zip) { SUCCEED(); }

RUNORDER_TEST_F(Archive, 2_unpack) { SUCCEED(); }

// Written after the Archive tests but expected to run with the other Ledger tests, since grouping
// by fixture comes before line order. By name it would precede "audit" and "post" in byte order.
RUNORDER_TEST_F(Ledger, Close) { EXPECT_EQ(entries.size(), 1u); }

namespace {

// Counted apart from GoogleTest's own results, because the checks in main run outside any test,
// before and after RUN_ALL_TESTS.
int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bridge check failed: %s\n", what.c_str());
    ++failures;
  }
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// Walks the total counts, not the to-run counts, so a test is found even when a filter excludes
// it. Gives null when no suite and test name match.
const testing::TestInfo* find_test(const char* suite, const char* name) {
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& s = *unit.GetTestSuite(i);
    if (std::string(s.name()) != suite) continue;
    for (int j = 0; j < s.total_test_count(); ++j) {
      if (std::string(s.GetTestInfo(j)->name()) == name) return s.GetTestInfo(j);
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  namespace runorder = vantorel_trialkit::test_utils::runorder;

  // Has to come before registration, to show that the macro alone leaves GoogleTest unaware of the
  // test.
  check(find_test("Ledger", "post") == nullptr, "RUNORDER_TEST_F registered a test at start-up");
  const std::size_t registered = runorder::register_ordered_tests();
  // Five are post, audit and Close of Ledger plus Zip and 2_unpack of Archive; `opened` uses
  // TEST_F and is not recorded.
  check(registered == 5, "registered " + std::to_string(registered) + " tests, expected 5");
  check(runorder::register_ordered_tests() == 0, "a second registration registered tests again");

  const testing::TestInfo* audit = find_test("Ledger", "audit");
  check(audit != nullptr, "Ledger.audit not registered");
  if (audit != nullptr) {
    check(std::string(audit->file()) == __FILE__, std::string("file of Ledger.audit: ") + audit->file());
    check(audit->line() == kAuditLine, "line of Ledger.audit: " + std::to_string(audit->line()));
  }

  // GoogleTest takes ownership of the listener and deletes it. It is appended before the run so
  // that no test start is missed.
  testing::UnitTest::GetInstance()->listeners().Append(new RunOrderListener);
  const int status = RUN_ALL_TESTS();

  // The order holds for a plain run only; a filtered or shuffled run checks nothing more.
  if (testing::GTEST_FLAG(filter) == "*" && !testing::GTEST_FLAG(shuffle)) {
    const std::vector<std::string> expected{"Ledger.opened", "Ledger.post",  "Ledger.audit",
                                            "Ledger.Close",  "Archive.Zip",  "Archive.2_unpack"};
    check(run_order == expected, "run order: " + join(run_order));
    check(ledger_suite_setups == 1 && ledger_suite_teardowns == 1,
          "Ledger suite set-up ran " + std::to_string(ledger_suite_setups) + " times, tear-down " +
              std::to_string(ledger_suite_teardowns) + " times");
  }
  // A failing GoogleTest status is passed on as it is; if the tests passed, a failed bridge check
  // still makes the program exit with 1.
  return status != 0 ? status : (failures != 0 ? 1 : 0);
}
