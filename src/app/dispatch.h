#pragma once

// The command dispatch: every call from the page comes here.

#include "app/application.h"
#include "app/invocation.h"

namespace welkinor {

// Returns false (and drops the invocation without replying) when the name is not a command;
// the shell then rejects the call with "Command {} not found". Otherwise the invocation is
// answered exactly once: at once for commands that need nothing but memory (on the calling
// thread, the main thread); for commands that reach the database, later from the runtime's
// ordered worker, in the order the calls arrived, so the main thread never waits on the
// database; later from a task for commands that run on the runtime.
bool invoke_handler(Application& app, Invocation invocation);

}
