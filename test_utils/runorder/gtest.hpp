#pragma once

// GoogleTest bridge of the ordered test loader: tests written with RUNORDER_TEST_F keep the
// order in which they are written, fixture by fixture.
//
//   RUNORDER_TEST_F(Checkout, adds_items) { ... }   // like TEST_F, but only recorded
//   RUNORDER_TEST_F(Checkout, applies_coupon) { ... }
//
//   int main(int argc, char** argv) {
//     testing::InitGoogleTest(&argc, argv);
//     vantorel_trialkit::test_utils::runorder::register_ordered_tests();
//     return RUN_ALL_TESTS();
//   }
//
// RUNORDER_TEST_F records the test with the line it is written on; it does not register it with
// GoogleTest (registering it at start-up as well would run it twice). register_ordered_tests()
// must be called after testing::InitGoogleTest and before RUN_ALL_TESTS: it builds one inner
// suite per fixture, in the order GoogleTest would list them (first recorded test first),
// holding the fixture's tests in name order, lets load_ordered_tests put each suite in written
// order, and registers the tests in that order with testing::RegisterTest. A program linking
// GoogleTest's own main never calls it, so its recorded tests would not run: give the program
// its own main as above.
//
// The order holds only for a plain run: --gtest_shuffle reorders the tests and --gtest_shard_index
// / --gtest_total_shards pick a subset, both overriding it. Tests written with TEST_F on the same
// fixture are registered at start-up, so they come before that fixture's ordered tests.
//
// Tests on the same line (a macro that writes several) run in name order. Each fixture keeps a
// suite of its own: GoogleTest refuses two fixture classes under one suite name.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>

namespace vantorel_trialkit::test_utils::runorder {

// Registers every test recorded with RUNORDER_TEST_F, in written order, and returns how many it
// registered. A second call registers nothing and returns 0. Passes on the errors of
// load_ordered_tests (see load_ordered_tests.hpp).
std::size_t register_ordered_tests();

namespace gtest_detail {

// Registers one recorded test with GoogleTest; made per fixture and test class by record().
using RegisterFn = void (*)(const char* suite, const char* name, const char* file, int line);

struct RecordedTest {
  const void* fixture_id;  // one per fixture type
  std::string fixture;
  std::string name;
  std::string file;
  int line;
  RegisterFn register_fn;
};

// Adds a test to the process's record; returns true, for a static initialiser.
bool record_test(RecordedTest test);

template <typename Fixture>
inline const char fixture_tag = 0;

template <typename Fixture, typename TestClass>
void register_one(const char* suite, const char* name, const char* file, int line) {
  // The fixture type as the factory's result type gives the suite its fixture identity and its
  // SetUpTestSuite / TearDownTestSuite.
  ::testing::RegisterTest(suite, name, nullptr, nullptr, file, line,
                          []() -> Fixture* { return new TestClass; });
}

template <typename Fixture, typename TestClass>
bool record(const char* fixture, const char* name, const char* file, int line) {
  static_assert(std::is_base_of_v<::testing::Test, Fixture>,
                "the fixture of RUNORDER_TEST_F must derive from testing::Test");
  return record_test(RecordedTest{&fixture_tag<Fixture>, fixture, name, file, line,
                                  &register_one<Fixture, TestClass>});
}

}  // namespace gtest_detail
}  // namespace vantorel_trialkit::test_utils::runorder

#define RUNORDER_TEST_CLASS_NAME_(test_fixture, test_name) \
  test_fixture##_##test_name##_RunorderTest

// Defines a test of a fixture like TEST_F and records it with the line it is written on, for
// register_ordered_tests() to register in written order.
#define RUNORDER_TEST_F(test_fixture, test_name)                                                 \
  class RUNORDER_TEST_CLASS_NAME_(test_fixture, test_name) : public test_fixture {               \
   public:                                                                                       \
    RUNORDER_TEST_CLASS_NAME_(test_fixture, test_name)() = default;                              \
    RUNORDER_TEST_CLASS_NAME_(test_fixture, test_name)                                           \
    (const RUNORDER_TEST_CLASS_NAME_(test_fixture, test_name)&) = delete;                        \
    RUNORDER_TEST_CLASS_NAME_(test_fixture, test_name) & operator=(                              \
        const RUNORDER_TEST_CLASS_NAME_(test_fixture, test_name)&) = delete;                     \
                                                                                                 \
   private:                                                                                      \
    void TestBody() override;                                                                    \
    static const bool runorder_recorded_;                                                        \
  };                                                                                             \
  const bool RUNORDER_TEST_CLASS_NAME_(test_fixture, test_name)::runorder_recorded_ =            \
      ::vantorel_trialkit::test_utils::runorder::gtest_detail::record<                           \
          test_fixture, RUNORDER_TEST_CLASS_NAME_(test_fixture, test_name)>(                     \
          #test_fixture, #test_name, __FILE__, __LINE__);                                        \
  void RUNORDER_TEST_CLASS_NAME_(test_fixture, test_name)::TestBody()
