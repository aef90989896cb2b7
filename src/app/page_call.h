#pragma once

// A call from the page as a bridge receives it: the JSON text {"cmd": name, "args": {...}}.
// Both bridges (the window's script message handler and the test host's loopback HTTP) route
// calls here, so they read and answer them alike.

#include <functional>
#include <string_view>

#include "app/invocation.h"
#include "platform/link_opener.h"

namespace welkinor {

// Hands the invocation to the command dispatch; false when the name is not a command.
using InvocationSink = std::function<bool(Invocation)>;

// "open_link" is not a command: its `url` goes to the link opener (web addresses only) and the
// reply is null. Everything else goes to `dispatch`; a name it does not know is answered with
// "Command {} not found". A text that is no call is answered with a failure too.
void route_page_call(std::string_view text, LinkOpener const& opener, InvocationSink const& dispatch,
    ReplyChannel const& reply);

}
