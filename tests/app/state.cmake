# The record of the last check and the program's command line (--help,
# --version, --status, wrong use).
add_executable(tst_checkstate ${CMAKE_CURRENT_LIST_DIR}/tst_checkstate.cpp)
target_link_libraries(tst_checkstate PRIVATE ordenix_cycle Qt6::Test)
add_test(NAME app_checkstate COMMAND tst_checkstate)
set_tests_properties(app_checkstate PROPERTIES ENVIRONMENT "TZ=UTC")

add_executable(tst_command_line ${CMAKE_CURRENT_LIST_DIR}/tst_command_line.cpp)
target_link_libraries(tst_command_line PRIVATE ordenix_cycle ordenix_test_support Qt6::Test)
target_compile_definitions(tst_command_line PRIVATE
  ORDENIX_SERVER_BINARY="$<TARGET_FILE:ordenix-server>")
add_dependencies(tst_command_line ordenix-server)
add_test(NAME app_command_line COMMAND tst_command_line)
