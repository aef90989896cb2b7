#include "data/orphaned_connection_secrets.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data/connections.h"
#include "data/log.h"
#include "platform/secret_store_failure.h"

namespace welkinor {

namespace {

void warn(DataState& data, std::string const& message)
{
    data.db.with([&](Database& database) { (void)write_log(database, LogLevel::Warn, keyring_log_source, message); });
}

// The connection entries in the store that no row owns. A row owns its own entry name and the
// one it names (the same, as rows are written).
Result<std::vector<std::string>> orphaned_entries(DataState& data)
{
    auto const names = TRY(data.secrets->entry_names());
    std::set<std::string, std::less<>> owned;
    for (auto const& row : TRY(load_connections(data))) {
        owned.insert(connection_entry_name(row.id));
        if (row.secret_ref)
            owned.insert(*row.secret_ref);
    }
    std::vector<std::string> orphaned;
    for (auto const& name : names)
        if (connection_entry_id(name) && !owned.contains(name))
            orphaned.push_back(name);
    return orphaned;
}

void remove_while_locked(DataState& data)
{
    auto const orphaned = orphaned_entries(data);
    if (orphaned.is_error()) {
        warn(data, fmt::format("Could not look for keyring entries of removed connections: {}", orphaned.error().text));
        return;
    }
    for (auto const& name : orphaned.value()) {
        auto const removed = data.secrets->remove(name);
        if (!removed.is_error())
            continue;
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
