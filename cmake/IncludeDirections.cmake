# Include directions between the source folders, run as a test: cmake -DSOURCE_DIR=<tree> -P this.
#
# Each folder is a room of the program and the rooms stand on one another: a room includes only from
# the rooms below it, so each can be read, built and tested without the ones above. These are the
# directions that were once crossed, each with the folders its room must never include from.
set(WELKINOR_INCLUDE_RULES
  # The feature rooms reach the running program through core/app_handle.h, never the hub itself.
  "ai|app,shell"
  "invoices|app,shell"
  "mail|app,shell,jobs"
  "phone|app,shell,jobs,mcp"
  # The approval queue lies below everything that proposes or decides approvals.
  "approvals|app,shell,jobs,phone,mcp"
)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(violations 0)
foreach(rule IN LISTS WELKINOR_INCLUDE_RULES)
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 room)
  list(GET parts 1 forbidden)
  string(REPLACE "," "|" forbidden "${forbidden}")
  file(GLOB_RECURSE files "${SOURCE_DIR}/src/${room}/*.h" "${SOURCE_DIR}/src/${room}/*.cpp")
  if(NOT files)
    message(SEND_ERROR "src/${room} holds no source file: the rule names a folder that is gone")
    math(EXPR violations "${violations} + 1")
  endif()
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${forbidden})/")
    foreach(line IN LISTS includes)
      file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
      string(STRIP "${line}" line)
      message(SEND_ERROR "${shown}: ${line} includes upwards (src/${room} stands below ${forbidden})")
      math(EXPR violations "${violations} + 1")
    endforeach()
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) run against the direction of the rooms")
endif()
message(STATUS "Includes run downwards only")
