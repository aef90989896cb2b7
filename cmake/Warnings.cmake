# Every warning is an error. The few exceptions live here, each with its reason.
add_library(welkinor_warnings INTERFACE)
target_compile_options(welkinor_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
  -Wimplicit-fallthrough -Wformat=2
)
# g++ 12 reads the release of a Boost.Asio coroutine frame larger than 1 KiB (allocated by
# aligned_alloc, released by the frame's own operator delete, which frees it) as a mismatched
# delete; a coroutine that returns a large record (an approval) has such a frame.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(welkinor_warnings INTERFACE -Wno-mismatched-new-delete)
endif()
