#pragma once

// A small file system of its own (tmpfs) for part of a test, to see what a full disk does to the
// program. It is mounted in a mount namespace that belongs to one thread, so nothing outside that
// thread ever sees it, and it goes away with the thread. Mounting needs the right to do so (root
// with CAP_SYS_ADMIN, as on a developer's machine); where that is missing a test skips.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace welkinor::testing {

// Runs `body` on a thread of its own, with a file system of `bytes` mounted at the path it gets.
// Returns why that could not be done (and `body` did not run), or empty.
std::string on_small_disk(std::size_t bytes, std::function<void(std::filesystem::path const&)> const& body);

// Fills the file system that holds `folder` with one file until `left` bytes stay free.
void fill_disk_leaving(std::filesystem::path const& folder, std::size_t left);

}
