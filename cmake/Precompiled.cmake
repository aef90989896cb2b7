# Precompiled headers. Asio's coroutine headers, nlohmann's JSON, fmt and (in the tests)
# GoogleTest are what most of our files spend their compile time parsing. They are parsed once per
# build here instead of once per file.
#
# A precompiled header only serves a file compiled with the same macros and options (-pthread,
# -f, -m, even -Wpedantic, which changes the predefined macros) that it was made with; GCC refuses it otherwise, and -Winvalid-pch with -Werror turns
# that into a failed build rather than a silent slow one. So targets are grouped by what their
# links hand them: every target that uses welkinor_core and gets the same definitions and options
# from its links reuses one header, made once by a small object library of its own. A target
# whose links add a macro (GMime's -D_LARGEFILE64_SOURCE) lands in a group of its own.
#
# An imported target made in a subdirectory (tomlplusplus in src/jobs) is not visible from here;
# what it adds only matters when it changes a macro those headers test, and then -Winvalid-pch
# says so.
#
# Only third-party headers go in: editing one of ours never rebuilds a precompiled header.
# Targets are found at the end of configuration, so new libraries and tests need no line here.
#
# With ccache, files that use a precompiled header are only cached with
# sloppiness=pch_defines,time_macros; the launcher set in the top-level CMakeLists passes it.

# Off by default: measured here (g++ 12, RelWithDebInfo), a file compiled with the 200-265 MB
# header spends 2-3 s less parsing and 3-5 s more loading it, so the build takes no less time,
# and its objects are not shared in ccache with builds that do not use it.
option(WELKINOR_PCH "Use precompiled headers for the heavy third-party headers" OFF)

set(WELKINOR_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <optional> <span>
  <string> <string_view> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/deferred.hpp>
  <boost/asio/detached.hpp> <boost/asio/experimental/concurrent_channel.hpp>
  <boost/asio/experimental/parallel_group.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/post.hpp> <boost/asio/redirect_error.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/system/system_error.hpp>
  <date/tz.h> <fmt/format.h> <nlohmann/json.hpp>
)
set(WELKINOR_TEST_PCH_HEADERS ${WELKINOR_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)

# Every target defined in `directory` and below.
function(_welkinor_pch_collect_targets directory out)
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    _welkinor_pch_collect_targets("${child}" found)
    list(APPEND targets ${found})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# A link item as a target name, or empty for a plain library, a flag or a link-only entry.
function(_welkinor_pch_link_target item out)
  set(name "")
  # CMake marks items linked from another directory with "::@(directory id)".
  string(REGEX REPLACE "^::@\\(.*\\)$" "" item "${item}")
  string(REGEX REPLACE "::@\\(.*\\)$" "" item "${item}")
  if(item MATCHES "^\\$<LINK_ONLY:" OR item STREQUAL "")
    # Linked privately by a static library: no usage requirements come with it.
  elseif(TARGET "${item}")
    set(name "${item}")
  endif()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# The targets whose usage requirements reach `target` through its links, directly or transitively.
function(_welkinor_pch_link_closure target out)
  get_target_property(pending "${target}" LINK_LIBRARIES)
  if(NOT pending)
    set(pending "")
  endif()
  set(seen "")
  while(pending)
    list(POP_FRONT pending item)
    _welkinor_pch_link_target("${item}" name)
    if(NOT name OR name IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${name}")
    get_target_property(aliased "${name}" ALIASED_TARGET)
    if(aliased)
      list(APPEND pending "${aliased}")
    endif()
    get_target_property(next "${name}" INTERFACE_LINK_LIBRARIES)
    if(next)
      list(APPEND pending ${next})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Gives every C++ target that uses welkinor_core a precompiled header shared with its group.
function(welkinor_precompile_headers)
  if(NOT WELKINOR_PCH)
    return()
  endif()
  _welkinor_pch_collect_targets("${PROJECT_SOURCE_DIR}" targets)
  set(groups "")
  foreach(target IN LISTS targets)
    get_target_property(type "${target}" TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR target MATCHES "^welkinor_pch_")
      continue()
    endif()
    get_target_property(skip "${target}" WELKINOR_NO_PCH)
    if(skip)
      continue()
    endif()
    _welkinor_pch_link_closure("${target}" closure)
    if(NOT target STREQUAL "welkinor_core" AND NOT "welkinor_core" IN_LIST closure)
      continue()
    endif()
    # What the compiler will see from the links; the target's own public definitions count too.
    set(definitions "")
    set(options "")
    set(test_flavour OFF)
    foreach(dependency IN LISTS closure target)
      if(dependency STREQUAL target)
        get_target_property(own "${target}" INTERFACE_COMPILE_DEFINITIONS)
        if(own)
          list(APPEND definitions ${own})
        endif()
        continue()
      endif()
      if(dependency MATCHES "^GTest::")
        set(test_flavour ON)
      endif()
      get_target_property(more "${dependency}" INTERFACE_COMPILE_DEFINITIONS)
      if(more)
        list(APPEND definitions ${more})
      endif()
      # Warning options count too: -Wpedantic changes the macros GCC predefines.
      get_target_property(more "${dependency}" INTERFACE_COMPILE_OPTIONS)
      if(more)
        list(APPEND options ${more})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES definitions)
    list(SORT definitions)
    list(REMOVE_DUPLICATES options)
    list(SORT options)
    # One list item per group, so the key holds no list separator.
    string(REPLACE ";" "," key "${test_flavour}|${definitions}|${options}")
    list(FIND groups "${key}" index)
    if(index EQUAL -1)
      list(LENGTH groups index)
      list(APPEND groups "${key}")
      set(pch "welkinor_pch_${index}")
      set(anchor "${PROJECT_BINARY_DIR}/pch/${pch}.cpp")
      file(CONFIGURE OUTPUT "${anchor}" CONTENT "// The object that carries ${pch}'s precompiled header.\n")
      add_library(${pch} OBJECT "${anchor}")
      target_compile_definitions(${pch} PRIVATE ${definitions})
      target_compile_options(${pch} PRIVATE ${options})
      if(test_flavour)
        target_precompile_headers(${pch} PRIVATE ${WELKINOR_TEST_PCH_HEADERS})
      else()
        target_precompile_headers(${pch} PRIVATE ${WELKINOR_PCH_HEADERS})
      endif()
    endif()
    message(VERBOSE "${target}: precompiled header welkinor_pch_${index} (${key})")
    target_precompile_headers(${target} REUSE_FROM "welkinor_pch_${index}")
  endforeach()
endfunction()
