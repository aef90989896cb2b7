# The sanitizers of WELKINOR_SANITIZE, also used by the libFuzzer binaries (fuzz/Fuzz.cmake).
set(WELKINOR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
# clang 14 copies a function's -fsanitize=function prologue into the resume and destroy functions
# it splits a coroutine into; there the prologue points back at the original function in another
# section and the assembler refuses it ("Cannot represent a difference across sections"; clang 15
# builds the same code). Every other check of -fsanitize=undefined stays on.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
  list(APPEND WELKINOR_SANITIZER_FLAGS -fno-sanitize=function)
endif()

if(WELKINOR_SANITIZE)
  add_compile_options(${WELKINOR_SANITIZER_FLAGS} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
