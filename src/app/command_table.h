#pragma once

// The program's command table: every command the page can call.

#include <span>

#include "app/command_row.h"

namespace welkinor {

std::span<command::CommandRow const> command_table();

}
