# Tests of the archive cycle, the main window and the program.
add_executable(tst_cyclerules ${CMAKE_CURRENT_LIST_DIR}/tst_cyclerules.cpp)
target_link_libraries(tst_cyclerules PRIVATE ordenix_cycle Qt6::Test)
add_test(NAME app_cyclerules COMMAND tst_cyclerules)

if(TARGET ordenix-server AND TARGET ordenix_test_support)
  add_executable(tst_archivecycle ${CMAKE_CURRENT_LIST_DIR}/tst_archivecycle.cpp)
  target_link_libraries(tst_archivecycle PRIVATE ordenix_cycle ordenix_test_support Qt6::Test Qt6::Network)
  if(TARGET ordenix_store)
    target_link_libraries(tst_archivecycle PRIVATE ordenix_store)
    target_compile_definitions(tst_archivecycle PRIVATE ORDENIX_HAVE_STORE)
  endif()
  add_test(NAME app_archivecycle COMMAND tst_archivecycle)
endif()

if(TARGET ordenix_frmmain AND TARGET ordenix_config AND TARGET ordenix_test_support)
  add_executable(tst_frmmain ${CMAKE_CURRENT_LIST_DIR}/tst_frmmain.cpp)
  target_link_libraries(tst_frmmain PRIVATE ordenix_frmmain ordenix_test_support Qt6::Test)
  add_test(NAME app_window COMMAND tst_frmmain)
  set_tests_properties(app_window PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    RESOURCE_LOCK ordenix_app_last_mailbox)
endif()
if(TARGET tst_frmmain AND TARGET ordenix_help_files)
  # The window opens the help file at start-up.
  add_dependencies(tst_frmmain ordenix_help_files)
endif()

if(TARGET ordenix-server AND TARGET ordenix_test_support)
  add_executable(tst_headless ${CMAKE_CURRENT_LIST_DIR}/tst_headless.cpp)
  target_link_libraries(tst_headless PRIVATE ordenix_test_support Qt6::Test Qt6::Network)
  if(TARGET ordenix_config)
    # To put the password into the test keyring for the program to read.
    target_link_libraries(tst_headless PRIVATE ordenix_config)
    target_compile_definitions(tst_headless PRIVATE ORDENIX_HEADLESS_TEST_KEYRING)
  endif()
  add_dependencies(tst_headless ordenix-server)
  add_test(NAME app_headless COMMAND tst_headless)
  set_tests_properties(app_headless PROPERTIES RESOURCE_LOCK ordenix_app_last_mailbox)
endif()
