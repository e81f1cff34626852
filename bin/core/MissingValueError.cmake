add_library(MissingValueError SHARED ${CMAKE_CURRENT_LIST_DIR}/MissingValueError.cpp)
