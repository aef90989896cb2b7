#pragma once

// Handing one invocation to its row of a command table. invoke_handler does this with the
// program's table; tests give tables of their own.

#include <span>

#include "app/application.h"
#include "app/command_row.h"
#include "app/invocation.h"

namespace welkinor::command {

// False, without a reply, when no row has exactly this name. Otherwise the invocation is answered
// exactly once: before this returns for a row that runs now; from the runtime's ordered worker,
// after every earlier call that runs in order, for a row that runs in order; from a task on the
// application's runtime for one that runs as a task, which starts only after the calls that run
// in order and arrived before it. A body that throws is answered with an error text.
bool dispatch(std::span<CommandRow const> table, Application& app, Invocation invocation);

}
