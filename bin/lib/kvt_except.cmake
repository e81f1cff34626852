add_library(kvt_except SHARED ${CMAKE_CURRENT_LIST_DIR}/kvt_except.cpp)
