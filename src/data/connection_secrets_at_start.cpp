/*
 * Runs the start's keyring settling on the blocking pool: entries named in an earlier form are
 * moved first, and orphaned entries are removed only when the store answered that move.
 */
#include "data/connection_secrets_at_start.h"

#include "data/earlier_connection_entries.h"
#include "data/orphaned_connection_secrets.h"

namespace welkinor {

void settle_connection_secrets(DataState& data)
{
    // A store that could not be reached skips the removal until the next start.
    if (move_earlier_connection_entries(data) == KeyringReach::Answered)
        remove_orphaned_connection_secrets(data);
}

void start_settling_connection_secrets(Runtime& runtime, std::shared_ptr<DataState> data)
{
    auto task = [](Runtime& on, std::shared_ptr<DataState> of) -> asio::awaitable<void> {
        auto settling = run_blocking(on, [of] { settle_connection_secrets(*of); });
        co_await std::move(settling);
    };
    spawn(runtime, "giving the keyring entries this data file's names and removing those it left",
        task(runtime, std::move(data)));
}

}
