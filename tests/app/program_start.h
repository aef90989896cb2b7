#pragma once

// One start of the program on a data folder, its steps as the desktop program takes them, with the
// secrets in the keyring service given: what the keyring tests start, use and stop again.

#include <filesystem>
#include <functional>
#include <string>

#include "app/state_objects.h"

namespace welkinor::testing {

// Builds the state objects on `folder` (the data file, or the in-memory database with the start-up
// error when the file does not open), hands them to `use`, and stops the program when `use`
// returns, as a quit does. A start that fails is a test failure. The bot's poller, which starts
// with a Telegram connection, reaches nothing outside.
void start_program(std::filesystem::path const& folder, std::string const& service,
    std::function<void(StateObjects const&)> const& use = {});

}
