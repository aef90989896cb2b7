#pragma once

// A small page of our own, served through the real scheme handler, for driving the bridge.

#include "shell/app_context.h"

namespace welkinor::testing {

AppContext test_page_context();

}
