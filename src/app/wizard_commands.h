#pragma once

// Whether the setup wizard has been finished (or skipped): the setting `wizard.done`.

#include "core/result.h"
#include "data/data_state.h"

namespace welkinor {

// True only when the setting holds exactly "1"; missing or any other value is not finished.
Result<bool> wizard_done(DataState& data);
// Stores "1" for done, "0" after "Run setup again".
Result<void> wizard_set_done(DataState& data, bool done);

}
