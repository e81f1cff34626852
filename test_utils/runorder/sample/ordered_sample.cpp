// A GoogleTest program whose tests run in the order in which they are written.
// "ordered_sample --gtest_list_tests" lists:
//   Kettle.  fill boil pour rinse wipe descale
//   Teapot.  warm brew serve

#include <string>
#include <vector>

#include "test_utils/runorder/gtest.hpp"

class Kettle : public testing::Test {
 protected:
  void SetUp() override { litres = 1.5; }
  double litres = 0;
};

class Teapot : public testing::Test {
 protected:
  std::vector<std::string> leaves{"assam", "darjeeling"};
};

// Writes two steps on the line where it is used; they run in name order.
#define TWO_STEPS(fixture, first, second)                \
  RUNORDER_TEST_F(fixture, first) { EXPECT_GT(litres, 0); } \
  RUNORDER_TEST_F(fixture, second) { EXPECT_GT(litres, 0); }

RUNORDER_TEST_F(Kettle, fill) { EXPECT_DOUBLE_EQ(litres, 1.5); }

RUNORDER_TEST_F(Kettle, boil) { EXPECT_LT(litres, 2.0); }

RUNORDER_TEST_F(Kettle, pour) {
  litres -= 0.25;
  EXPECT_DOUBLE_EQ(litres, 1.25);
}

TWO_STEPS(Kettle, wipe, rinse)

RUNORDER_TEST_F(Teapot, warm) { EXPECT_EQ(leaves.size(), 2u); }

RUNORDER_TEST_F(Teapot, brew) { EXPECT_EQ(leaves.front(), "assam"); }

RUNORDER_TEST_F(Teapot, serve) { EXPECT_EQ(leaves.back(), "darjeeling"); }

// Written below the teapot, listed with the other kettle tests.
RUNORDER_TEST_F(Kettle, descale) { EXPECT_DOUBLE_EQ(litres, 1.5); }

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  vantorel_trialkit::test_utils::runorder::register_ordered_tests();
  return RUN_ALL_TESTS();
}
