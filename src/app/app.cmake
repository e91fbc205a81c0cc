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
)
target_link_libraries(ordenix_cycle PUBLIC ordenix_common Qt6::Core)

# Parts built by others; each is used once its library exists.
set(ORDENIX_APP_PARTS
  ordenix_config=ORDENIX_HAVE_CONFIG
  ordenix_config_ui=ORDENIX_HAVE_CONFIG_UI
  ordenix_help=ORDENIX_HAVE_HELP
  ordenix_about=ORDENIX_HAVE_ABOUT
  ordenix_browser=ORDENIX_HAVE_BROWSER
  ordenix_store=ORDENIX_HAVE_STORE
)

if(TARGET ordenix_pop3)
  target_sources(ordenix_cycle PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ArchiveCycle.h
    ${CMAKE_CURRENT_LIST_DIR}/ArchiveCycle.cpp
  )
  target_link_libraries(ordenix_cycle PUBLIC ordenix_pop3)
  if(TARGET ordenix_archive)
    target_link_libraries(ordenix_cycle PUBLIC ordenix_archive)
    target_compile_definitions(ordenix_cycle PUBLIC ORDENIX_HAVE_ARCHIVE)
  endif()

  # The main window and the headless runner, for the program and its tests.
  add_library(ordenix_frmmain STATIC
    ${CMAKE_CURRENT_LIST_DIR}/frmMain.h
    ${CMAKE_CURRENT_LIST_DIR}/frmMain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Headless.h
    ${CMAKE_CURRENT_LIST_DIR}/Headless.cpp
  )
  target_link_libraries(ordenix_frmmain PUBLIC ordenix_cycle Qt6::Widgets)
  foreach(part IN LISTS ORDENIX_APP_PARTS)
    string(REPLACE "=" ";" part "${part}")
    list(GET part 0 lib)
    list(GET part 1 def)
    if(TARGET ${lib})
      target_link_libraries(ordenix_frmmain PUBLIC ${lib})
      target_compile_definitions(ordenix_frmmain PUBLIC ${def})
    endif()
  endforeach()

  add_executable(ordenix-server ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_link_libraries(ordenix-server PRIVATE ordenix_frmmain)
  set_target_properties(ordenix-server PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  # Relocations read-only before main() runs: the program holds a password.
  target_link_options(ordenix-server PRIVATE -Wl,-z,relro,-z,now)
  install(TARGETS ordenix-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
