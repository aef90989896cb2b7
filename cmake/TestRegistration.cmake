# How a test program becomes a ctest test, for the tests and the fuzz corpus replays alike.

# Every program a `unit` test runs, so that the sanitizer build can build only those. With
# WELKINOR_UNIT_TESTS off they are left out of `all` and of ctest (the test command's normal build).
add_custom_target(welkinor_unit_tests)

# welkinor_register_test(NAME TARGET program LABELS label... COMMAND command...)
function(welkinor_register_test name)
  cmake_parse_arguments(ARG "" "TARGET" "LABELS;COMMAND" ${ARGN})
  if("unit" IN_LIST ARG_LABELS)
    add_dependencies(welkinor_unit_tests ${ARG_TARGET})
    if(NOT WELKINOR_UNIT_TESTS)
      set_target_properties(${ARG_TARGET} PROPERTIES EXCLUDE_FROM_ALL ON)
      return()
    endif()
  endif()
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600)
endfunction()
