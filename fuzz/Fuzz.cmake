# welkinor_add_fuzzer(NAME SOURCES ... [LIBS ...] CORPUS dir)
#
# Every fuzz entry point (`LLVMFuzzerTestOneInput`) is built twice:
#  - always, as `<NAME>_replay`: the entry point plus a small main that feeds it every file of the
#    committed corpus, registered as an ordinary test labelled `fuzz`, which the test command runs
#    in its g++ build;
#  - with WELKINOR_FUZZ=ON under clang, as `<NAME>`: a real libFuzzer binary.
function(welkinor_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_CORPUS)
    message(FATAL_ERROR "welkinor_add_fuzzer(${name}): CORPUS is required")
  endif()
  get_filename_component(corpus "${ARG_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")

  # The replay main, compiled once for every entry point.
  if(NOT TARGET welkinor_fuzz_replay_main)
    add_library(welkinor_fuzz_replay_main STATIC ${WELKINOR_FUZZ_DIR}/replay_main.cpp)
    target_link_libraries(welkinor_fuzz_replay_main PRIVATE welkinor_warnings)
  endif()
  add_executable(${name}_replay ${ARG_SOURCES})
  target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS} welkinor_fuzz_replay_main welkinor_warnings)
  # Not labelled unit: the corpora run in the g++ build, the compiler the program ships with; the
  # fuzzers themselves are clang's.
  welkinor_register_test(${name}_replay TARGET ${name}_replay LABELS fuzz
    COMMAND $<TARGET_FILE:${name}_replay> "${corpus}")

  if(WELKINOR_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} welkinor_warnings)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${WELKINOR_SANITIZER_FLAGS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    set_target_properties(${name} PROPERTIES WELKINOR_FUZZ_CORPUS "${corpus}")
  endif()
endfunction()
