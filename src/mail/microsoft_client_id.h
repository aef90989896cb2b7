#pragma once

// The application's Microsoft client id. No id is built in: without the setting, Sign in with
// Microsoft is unavailable everywhere.

#include <optional>
#include <string>

#include "data/data_state.h"

namespace welkinor {

// The setting `ms.client_id`, trimmed; none when it is unset, blank or cannot be read (the read
// failure only makes the sign-in unavailable, so it is not reported).
std::optional<std::string> ms_client_id(DataState& data);

}
