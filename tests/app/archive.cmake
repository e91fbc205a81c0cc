# Tests of the archive pass: against the scripted fake server, against the
# test Dovecot, and a kill -9 of the headless program in the middle of a batch.
if(TARGET ordenix_cycle AND TARGET ordenix_archive AND TARGET ordenix_test_support)
  add_executable(tst_archive_pass
    ${CMAKE_CURRENT_LIST_DIR}/tst_archive_pass.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tst_archive_common.h)
  target_include_directories(tst_archive_pass PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(tst_archive_pass PRIVATE ordenix_cycle ordenix_archive ordenix_store
    ordenix_test_support Qt6::Sql Qt6::Test)
  add_test(NAME app_archive_pass COMMAND tst_archive_pass)
endif()
