#include "data/orphaned_connection_secrets.h"

#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data/connections.h"
#include "data/log.h"
#include "data/removed_secrets_note.h"
#include "platform/secret_store_failure.h"

namespace welkinor {

namespace {

void warn(DataState& data, std::string const& message)
{
    data.db.with([&](Database& database) { (void)write_log(database, LogLevel::Warn, keyring_log_source, message); });
}

// The noted entries that no row names. A noted name that a row names (a connection added since
// was given the id) is that connection's: it leaves the note in the same write.
Result<std::vector<std::string>> noted_entries_to_remove(Database& database)
{
    return database.transaction([&]() -> Result<std::vector<std::string>> {
        auto noted = TRY(read_removed_secrets(database));
        if (noted.empty())
            return noted;
        std::set<std::string, std::less<>> named;
        for (auto const& row : TRY(query_connections(database))) {
            named.insert(connection_entry_name(row.id));
            if (row.secret_ref)
                named.insert(*row.secret_ref);
        }
        std::vector<std::string> unnamed;
        std::vector<std::string> still_named;
        for (auto& entry : noted)
            (named.contains(entry) ? still_named : unnamed).push_back(std::move(entry));
        if (!still_named.empty())
            TRY(forget_removed_secrets(database, still_named));
        return unnamed;
    });
}

void remove_while_locked(DataState& data)
{
    auto const noted = data.db.with([](Database& database) { return noted_entries_to_remove(database); });
    if (noted.is_error()) {
        warn(data,
            fmt::format("Could not read which keyring entries removed connections left: {}", noted.error().text));
        return;
    }
    for (auto const& name : noted.value()) {
        auto const removed = data.secrets->remove(name);
        if (!removed.is_error()) {
            // Best effort: a name left noted only has the next start remove an entry already gone.
            data.db.with([&](Database& database) { (void)forget_removed_secrets(database, std::span(&name, 1)); });
            continue;
        }
        warn(data, fmt::format("Could not remove the keyring entry {} of a removed connection: {}", name,
                       removed.error().text));
        // Each further call would wait out its own limit, holding the connection changes meanwhile.
        if (classify_secret_store_error(removed.error()) == SecretStoreFailureKind::CannotAccess)
            return;
    }
}

}

void remove_orphaned_connection_secrets(DataState& data)
{
    if (data.startup_error.get())
        return;
    data.connection_changes.with([&](ConnectionChanges&) { remove_while_locked(data); });
}

void start_removing_orphaned_connection_secrets(Runtime& runtime, std::shared_ptr<DataState> data)
{
    auto task = [](Runtime& on, std::shared_ptr<DataState> of) -> asio::awaitable<void> {
        auto removing = run_blocking(on, [of] { remove_orphaned_connection_secrets(*of); });
        co_await std::move(removing);
    };
    spawn(runtime, "removing the keyring entries of removed connections", task(runtime, std::move(data)));
}

}
