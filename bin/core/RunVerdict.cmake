add_library(RunVerdict SHARED ${CMAKE_CURRENT_LIST_DIR}/RunVerdict.cpp)
