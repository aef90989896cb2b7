/*
 * Gathers the data card's status. The credential-store check writes, reads back and removes an
 * entry with a random name, and check_keychain keeps only a passing result in keychain_status.
 * read_data_status runs that check first, then reads the schema version and the connection count
 * from the database, and adds any start-up error. data_status_json turns the result into the
 * page's reply, with null for absent texts.
 */
#include "app/data_status.h"

#include <fmt/format.h>

#include "data/connections.h"
#include "data/migrations.h"
#include "platform/secret_store_failure.h"

namespace welkinor {

KeychainStatus probe_keychain(SecretStore& secrets, RandomSource const& random)
{
    auto const random_part = random_hex(keychain_probe_random_bytes, random);
    if (random_part.is_error())
        return { false, random_part.error().text };
    auto const entry = fmt::format("{}-{}", keychain_probe_prefix, random_part.value());

    std::optional<std::string> message;
    // The else-if chain keeps only the first failure: a failed write skips the read, and a failed
    // read skips the comparison of values.
    if (auto stored = secrets.set(entry, keychain_probe_value); stored.is_error()) {
        message = stored.error().text;
    } else if (auto read = secrets.get(entry); read.is_error()) {
        message = read.error().text;
    } else if (read.value() != keychain_probe_value) {
        message = fmt::format("The keychain did not keep a test entry. {}", keyring_advice);
    }
    // Removed whatever happened above: a half-finished check must not leave the entry behind.
    (void)secrets.remove(entry);
    return { !message.has_value(), std::move(message) };
}

KeychainStatus check_keychain(DataState& data)
{
    return data.keychain_status.with([&](std::optional<KeychainStatus>& cached) {
        if (cached)
            return *cached;
        auto status = probe_keychain(*data.secrets);
        if (status.ok)
            cached = status;
        return status;
    });
}

Result<DataStatus> read_data_status(DataState& data)
{
    DataStatus status;
    status.keychain = check_keychain(data);
    status.db_path = (data.data_dir / "welkinor.db").string();
    // Both reads share one database access; the first failing TRY ends the lambda, and that error
    // becomes the command's reply while the half-filled status is discarded.
    auto const read = data.db.with([&](Database& database) -> Result<void> {
        status.schema_version = TRY(read_user_version(database));
        status.connections = TRY(query_connections(database)).size();
        return ok();
    });
    if (read.is_error())
        return read.error();
    status.startup_error = data.startup_error.get();
    return status;
}

json::OrderedJson data_status_json(DataStatus const& status)
{
    json::OrderedJson keychain {
        { "ok", status.keychain.ok },
        { "message", status.keychain.message ? json::OrderedJson(*status.keychain.message) : nullptr },
    };
    return {
        { "dbPath", status.db_path },
        { "schemaVersion", status.schema_version },
        { "connections", status.connections },
        { "keychain", std::move(keychain) },
        { "startupError", status.startup_error ? json::OrderedJson(*status.startup_error) : nullptr },
    };
}

Result<json::OrderedJson> data_status(DataState& data)
{
    return data_status_json(TRY(read_data_status(data)));
}

}
