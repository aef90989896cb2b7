#pragma once

// Welkinor's programs are installed side by side: the launcher, the core and the window program
// each find the next one beside themselves.

#include <filesystem>
#include <string_view>

namespace welkinor {

inline constexpr std::string_view core_program_name = "welkinor-core";
inline constexpr std::string_view window_program_name = "welkinor-window";

// How the window program is started, by the launcher and by the core alike: its end of the
// channel as this descriptor, named after this option on its command line.
inline constexpr int window_channel_fd = 3;
inline constexpr char const* channel_fd_option = "--channel-fd";

// The program called `name` in the folder of the running executable; the bare name (looked up
// on PATH) when that folder cannot be read.
std::filesystem::path program_beside_this_one(std::string_view name);

}
