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
