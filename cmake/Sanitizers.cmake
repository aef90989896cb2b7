# The sanitizers of the libFuzzer binaries (fuzz/Fuzz.cmake): every check, since a fuzzer runs long.
set(WELKINOR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
# clang 14 copies a function's -fsanitize=function prologue into the resume and destroy functions
# it splits a coroutine into; there the prologue points back at the original function in another
# section and the assembler refuses it ("Cannot represent a difference across sections"; clang 15
# builds the same code). Every other check of -fsanitize=undefined stays on.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
  list(APPEND WELKINOR_SANITIZER_FLAGS -fno-sanitize=function)
endif()

# WELKINOR_SANITIZE, the test command's sanitizer build, leaves out the four checks that instrument
# every memory access or member call and cost half its compile time: vptr (the dynamic type at each
# member access through a polymorphic class), null and alignment (each dereference) and
# pointer-overflow (each pointer step). A call on a destroyed object is still AddressSanitizer's
# use-after-free, a null dereference its SEGV report with the stack, and a misaligned access is no
# fault on x86-64; integer overflow, shifts, bounds, enum and bool values and the rest stay checked.
# A fuzzing build (scripts/fuzz.sh) keeps every check in the libraries too.
if(WELKINOR_SANITIZE)
  set(WELKINOR_BUILD_SANITIZER_FLAGS ${WELKINOR_SANITIZER_FLAGS})
  if(NOT WELKINOR_FUZZ)
    list(APPEND WELKINOR_BUILD_SANITIZER_FLAGS -fno-sanitize=vptr,null,alignment,pointer-overflow)
  endif()
  add_compile_options(${WELKINOR_BUILD_SANITIZER_FLAGS} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
