# Every warning is an error. The few exceptions live here, each with its reason.
add_library(welkinor_warnings INTERFACE)
target_compile_options(welkinor_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
  -Wimplicit-fallthrough -Wformat=2
)
# g++ 12 at -O2 inlines Asio's coroutine frame allocation into some coroutines and then reports
# its own frame's sized operator delete as mismatched with operator new; the frame's new and
# delete are a matching pair in Asio's awaitable_frame_base.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(welkinor_warnings INTERFACE -Wno-mismatched-new-delete)
endif()
