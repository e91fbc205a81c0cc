# Tests of the archive cycle, the main window and the program.
add_executable(tst_cyclerules ${CMAKE_CURRENT_LIST_DIR}/tst_cyclerules.cpp)
target_link_libraries(tst_cyclerules PRIVATE ordenix_cycle Qt6::Test)
add_test(NAME app_cyclerules COMMAND tst_cyclerules)
