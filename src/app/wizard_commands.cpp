/*
 * Reads and writes the setup wizard's finished flag as the setting wizard.done: reading runs under
 * the database lock, saving goes through save_setting.
 */
#include "app/wizard_commands.h"

#include <string_view>

#include "data/settings.h"

namespace welkinor {

namespace {
constexpr std::string_view wizard_done_key = "wizard.done";
}

Result<bool> wizard_done(DataState& data)
{
    auto const value = TRY(data.db.with([](Database& database) { return get_setting(database, wizard_done_key); }));
    return value == "1";
}

Result<void> wizard_set_done(DataState& data, bool done)
{
    return save_setting(data, wizard_done_key, done ? "1" : "0");
}

}
