# Tests of the archive cycle, the main window and the program.
add_executable(tst_cyclerules ${CMAKE_CURRENT_LIST_DIR}/tst_cyclerules.cpp)
target_link_libraries(tst_cyclerules PRIVATE ordenix_cycle Qt6::Test)
add_test(NAME app_cyclerules COMMAND tst_cyclerules)

add_executable(tst_archivecycle ${CMAKE_CURRENT_LIST_DIR}/tst_archivecycle.cpp)
target_link_libraries(tst_archivecycle PRIVATE ordenix_cycle ordenix_store ordenix_test_support
  Qt6::Test Qt6::Network)
add_test(NAME app_archivecycle COMMAND tst_archivecycle)

add_executable(tst_frmmain ${CMAKE_CURRENT_LIST_DIR}/tst_frmmain.cpp)
target_link_libraries(tst_frmmain PRIVATE ordenix_frmmain ordenix_test_support Qt6::Test)
# The window opens the help file at start-up.
add_dependencies(tst_frmmain ordenix_help_files)
add_test(NAME app_window COMMAND tst_frmmain)
set_tests_properties(app_window PROPERTIES
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
  RESOURCE_LOCK ordenix_app_last_mailbox)

add_executable(tst_headless ${CMAKE_CURRENT_LIST_DIR}/tst_headless.cpp)
# ordenix_config: to put the password into the test keyring for the program
# to read.
target_link_libraries(tst_headless PRIVATE ordenix_config ordenix_test_support Qt6::Test Qt6::Network)
add_dependencies(tst_headless ordenix-server)
add_test(NAME app_headless COMMAND tst_headless)
set_tests_properties(app_headless PROPERTIES RESOURCE_LOCK ordenix_app_last_mailbox)
