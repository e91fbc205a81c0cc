# The archive cycle (widget-free, shared by the window and the headless
# mode), the main window, and the program ordenix-server.

add_library(ordenix_cycle STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CycleView.h
  ${CMAKE_CURRENT_LIST_DIR}/CycleRules.h
  ${CMAKE_CURRENT_LIST_DIR}/CycleRules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NetErrorText.h
  ${CMAKE_CURRENT_LIST_DIR}/NetErrorText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Countdown.h
  ${CMAKE_CURRENT_LIST_DIR}/Countdown.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CheckState.h
  ${CMAKE_CURRENT_LIST_DIR}/CheckState.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProgramEnd.h
  ${CMAKE_CURRENT_LIST_DIR}/ProgramEnd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ArchiveCycle.h
  ${CMAKE_CURRENT_LIST_DIR}/ArchiveCycle.cpp
)
target_link_libraries(ordenix_cycle PUBLIC ordenix_common ordenix_pop3 ordenix_archive Qt6::Core)

# The main window and the headless runner, for the program and its tests.
add_library(ordenix_frmmain STATIC
  ${CMAKE_CURRENT_LIST_DIR}/frmMain.h
  ${CMAKE_CURRENT_LIST_DIR}/frmMain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TrayIcon.h
  ${CMAKE_CURRENT_LIST_DIR}/TrayIcon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CheckHistoryWindow.h
  ${CMAKE_CURRENT_LIST_DIR}/CheckHistoryWindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Headless.h
  ${CMAKE_CURRENT_LIST_DIR}/Headless.cpp
)
target_link_libraries(ordenix_frmmain PUBLIC
  ordenix_cycle ordenix_config ordenix_config_ui ordenix_help ordenix_about ordenix_browser
  ordenix_store Qt6::Widgets)

add_executable(ordenix-server ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CommandLine.h ${CMAKE_CURRENT_LIST_DIR}/CommandLine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AuthorizeCommand.h ${CMAKE_CURRENT_LIST_DIR}/AuthorizeCommand.cpp)
target_link_libraries(ordenix-server PRIVATE ordenix_frmmain ordenix_transfer ordenix_search)
set_target_properties(ordenix-server PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# Relocations read-only before main() runs: the program holds a password.
target_link_options(ordenix-server PRIVATE -Wl,-z,relro,-z,now)
install(TARGETS ordenix-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
