#pragma once

// The two settings of Sign in with Microsoft. No client id is built in: without the setting,
// Sign in with Microsoft is unavailable everywhere.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "data/data_state.h"

namespace welkinor {

// The setting `ms.client_id`, trimmed; none when it is unset, blank or cannot be read (the read
// failure only makes the sign-in unavailable, so it is not reported).
std::optional<std::string> ms_client_id(DataState& data);

// The setting `ms.authority` exactly as stored; `default_authority` when it is unset or cannot be
// read.
std::string ms_authority(DataState& data, std::string_view default_authority);

// Whether an authority may receive the sign-in's code, verifier and tokens: a web address with a
// host and no fragment, over https, or over plain http only when it names this computer (a test
// identity server). Checked before anything is opened or sent.
Result<void> check_ms_authority(std::string const& authority);

}
