#pragma once

// The application context is prepared on a thread of its own with a large stack (8 MiB), before
// any GTK or WebKit object exists, and waited for.

#include <functional>

#include "core/result.h"
#include "shell/app_context.h"

namespace welkinor {

Result<AppContext> make_context_on_thread(std::function<Result<AppContext>()> const& make);

// The context of the embedded page: its files and the content security policy.
Result<AppContext> embedded_app_context();

}
