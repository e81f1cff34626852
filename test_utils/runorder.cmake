# Ordered test loading: the test model, the load-tests hook and the GoogleTest bridge.
# The library does not link GoogleTest: GoogleTest is a static library here, and a shared library
# holding a copy of it would register tests in a second, unused registry. The bridge's header
# makes the registering code inside the test program, which links GoogleTest itself.
add_library(runorder SHARED
  runorder/model.cpp
  runorder/load_ordered_tests.cpp
  runorder/gtest_bridge.cpp)

vtk_test(NAME runorder_test SOURCES runorder/load_ordered_tests_test.cpp LIBS runorder)
vtk_test(NAME runorder_gtest_bridge_test SOURCES runorder/gtest_bridge_test.cpp LIBS runorder NO_MAIN)

# A sample program in written order; the listing must show every test once, in that order.
vtk_test(NAME runorder_ordered_sample SOURCES runorder/sample/ordered_sample.cpp LIBS runorder NO_MAIN)
add_test(NAME runorder_ordered_sample_listing COMMAND runorder_ordered_sample --gtest_list_tests)
string(CONCAT _runorder_listing "^Kettle\\.\n"
  "  fill\n  boil\n  pour\n  rinse\n  wipe\n  descale\n"
  "Teapot\\.\n"
  "  warm\n  brew\n  serve\n$")
set_tests_properties(runorder_ordered_sample_listing PROPERTIES
  PASS_REGULAR_EXPRESSION "${_runorder_listing}" TIMEOUT 60)
