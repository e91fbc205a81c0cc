# Compiles the help pages into ordenixd.chm (cmake -P).
# Input: SRC (this folder), STAGE (a scratch folder), OUT (the .chm to write),
# CHMCMD (the compiler).
# The compiler wants every page in one flat folder next to the project, writes
# the .chm into the current folder and does not report failures through its
# exit code: success is a written file and no "Error" in its output.
foreach(v SRC STAGE OUT CHMCMD)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "build-chm.cmake: ${v} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")

file(GLOB pages RELATIVE "${SRC}/pages" "${SRC}/pages/*")
list(SORT pages)
foreach(p IN LISTS pages)
  file(COPY "${SRC}/pages/${p}" DESTINATION "${STAGE}")
endforeach()
file(COPY "${SRC}/ordenixd.hhc" "${SRC}/ordenixd.map" DESTINATION "${STAGE}")

# [FILES] lists every page and our own context-ID map; [ALIAS] and [MAP]
# come from that map (the compiler's own map keeps build paths).
set(HELP_FILES "")
foreach(p IN LISTS pages)
  string(APPEND HELP_FILES "${p}\n")
endforeach()
string(APPEND HELP_FILES "ordenixd.map")
set(HELP_ALIAS "")
set(HELP_MAP "")
file(STRINGS "${SRC}/ordenixd.map" map_lines REGEX "^[0-9]")
foreach(line IN LISTS map_lines)
  string(REGEX MATCH "^([0-9]+)[ \t]+([^ \t]+)" _ "${line}")
  set(id "${CMAKE_MATCH_1}")
  set(page "${CMAKE_MATCH_2}")
  if(NOT EXISTS "${SRC}/pages/${page}")
    message(FATAL_ERROR "ordenixd.map names ${page}, which is not a help page")
  endif()
  string(APPEND HELP_ALIAS "IDH_${id}=${page}\n")
  string(APPEND HELP_MAP "#define IDH_${id} ${id}\n")
endforeach()
configure_file("${SRC}/ordenixd.hhp.in" "${STAGE}/ordenixd.hhp" @ONLY)

execute_process(COMMAND "${CHMCMD}" ordenixd.hhp
  WORKING_DIRECTORY "${STAGE}"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
set(log "${out}${err}")
if(NOT EXISTS "${STAGE}/ordenixd.chm" OR log MATCHES "Error")
  message(FATAL_ERROR "chmcmd failed (exit ${rc}):\n${log}")
endif()
file(COPY_FILE "${STAGE}/ordenixd.chm" "${OUT}")
