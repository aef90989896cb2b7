# Every warning is an error. The few exceptions live here, each with its reason.
add_library(welkinor_warnings INTERFACE)
target_compile_options(welkinor_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
  -Wimplicit-fallthrough -Wformat=2
)
# g++ 12 reads the release of a Boost.Asio coroutine frame (allocated by aligned_alloc when it is
# large, released by the frame's own operator delete, which frees it) as a mismatched delete once
# it inlines the frame's allocation; the frame's new and delete are a matching pair.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(welkinor_warnings INTERFACE -Wno-mismatched-new-delete)
endif()
# A unity build (CMAKE_UNITY_BUILD, which the test command uses to compile each library's files
# together) includes every source file into a generated one, so none is the "main file" that g++
# exempts: the coroutine frame of a function in an anonymous namespace then reads to it as a type
# with internal linkage defined in a header. The warning means nothing for these frames.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(welkinor_warnings INTERFACE -Wno-subobject-linkage)
endif()
