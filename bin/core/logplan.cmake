add_library(logplan SHARED ${CMAKE_CURRENT_LIST_DIR}/logplan.cpp)
target_link_libraries(logplan PUBLIC FaultFlagHandler platform_logging)
