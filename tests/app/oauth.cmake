# OAuth 2.0 sign-in end to end: the program's --authorize, --headless --once
# and --status against the test authorization server and the Dovecot that
# takes its access tokens (run-tests.sh starts both), and the POP3 client's
# answer to that Dovecot's failure challenge.
add_executable(tst_oauth_dovecot ${CMAKE_CURRENT_LIST_DIR}/tst_oauth_dovecot.cpp)
target_include_directories(tst_oauth_dovecot PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/pop3 ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(tst_oauth_dovecot PRIVATE ordenix_config ordenix_pop3 ordenix_test_support
  Qt6::Network Qt6::Sql Qt6::Test)
target_compile_definitions(tst_oauth_dovecot PRIVATE
  ORDENIX_SERVER_BINARY="$<TARGET_FILE:ordenix-server>")
add_dependencies(tst_oauth_dovecot ordenix-server)
add_test(NAME app_oauth_dovecot COMMAND tst_oauth_dovecot)
