# The archive pass: turns a batch into rows and deletes it once stored.
add_library(ordenix_archive STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ArchivePass.h
  ${CMAKE_CURRENT_LIST_DIR}/ArchivePass.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ArchiveWriter.h
  ${CMAKE_CURRENT_LIST_DIR}/ArchiveWriter.cpp
)
target_link_libraries(ordenix_archive PUBLIC
  ordenix_common ordenix_parse ordenix_pop3 ordenix_row ordenix_store Qt6::Core)
