# Every warning is an error. The few exceptions live here, each with its reason.
add_library(welkinor_warnings INTERFACE)
target_compile_options(welkinor_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
  -Wimplicit-fallthrough -Wformat=2
)
