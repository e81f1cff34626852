add_library(Globals SHARED ${CMAKE_CURRENT_LIST_DIR}/Globals.cpp)
