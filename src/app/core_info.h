#pragma once

// The `core_info` command: the program's version and its data folder. The page calls it first
// when it loads, which is how a smoke run learns that the window reached the core.

#include "app/application.h"
#include "core/json.h"
#include "core/result.h"

namespace welkinor {

// {"version","dataDir","tray"}: `tray` tells whether the desktop shows the tray icon, so the page
// can name a way to quit that exists. Fails with "unknown path" when the data folder cannot be
// located.
Result<json::OrderedJson> core_info(Application& app);

}
