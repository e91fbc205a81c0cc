# Tests of the archive pass: against the scripted fake server, against the
# test Dovecot, a kill -9 of the headless program in the middle of a batch, and
# the program's --create-archive.
foreach(name pass dovecot)
  add_executable(tst_archive_${name}
    ${CMAKE_CURRENT_LIST_DIR}/tst_archive_${name}.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tst_archive_common.h)
  target_include_directories(tst_archive_${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(tst_archive_${name} PRIVATE ordenix_cycle ordenix_archive ordenix_store
    ordenix_test_support Qt6::Sql Qt6::Test)
  add_test(NAME app_archive_${name} COMMAND tst_archive_${name})
endforeach()

add_executable(tst_archive_crash ${CMAKE_CURRENT_LIST_DIR}/tst_archive_crash.cpp)
target_link_libraries(tst_archive_crash PRIVATE ordenix_store ordenix_test_support Qt6::Sql Qt6::Test)
target_compile_definitions(tst_archive_crash PRIVATE
  ORDENIX_SERVER_BINARY="$<TARGET_FILE:ordenix-server>")
add_dependencies(tst_archive_crash ordenix-server)
add_test(NAME app_archive_crash COMMAND tst_archive_crash)

add_executable(tst_archive_cli ${CMAKE_CURRENT_LIST_DIR}/tst_archive_cli.cpp)
target_link_libraries(tst_archive_cli PRIVATE ordenix_store Qt6::Sql Qt6::Test)
target_compile_definitions(tst_archive_cli PRIVATE
  ORDENIX_SERVER_BINARY="$<TARGET_FILE:ordenix-server>")
add_dependencies(tst_archive_cli ordenix-server)
add_test(NAME app_archive_cli COMMAND tst_archive_cli)

# The row rules of the pass, from a table.
add_executable(tst_message_row ${CMAKE_CURRENT_LIST_DIR}/tst_message_row.cpp)
target_link_libraries(tst_message_row PRIVATE ordenix_row Qt6::Test)
add_test(NAME app_message_row COMMAND tst_message_row)

# The archive's writer on its own thread, on both engines.
add_executable(tst_archive_writer ${CMAKE_CURRENT_LIST_DIR}/tst_archive_writer.cpp)
target_link_libraries(tst_archive_writer PRIVATE ordenix_archive ordenix_store
  ordenix_test_support Qt6::Sql Qt6::Test)
add_test(NAME app_archive_writer COMMAND tst_archive_writer)
