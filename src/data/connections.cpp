#include "data/connections.h"

#include <algorithm>

#include <fmt/format.h>

#include "data/ai_roles.h"
#include "data/rehome_connection_secret.h"
#include "data/removed_secrets_note.h"
#include "data/settings.h"

namespace welkinor {

namespace {

// In the order map_connection_row reads them.
constexpr std::string_view connection_select = "SELECT id, kind, name, config_json, secret_ref, created_at FROM connections";

Result<ConnectionRow> map_connection_row(Statement const& statement)
{
    ConnectionRow row;
    row.id = TRY(statement.i64(0));
    row.kind = TRY(statement.text(1));
    row.name = TRY(statement.text(2));
    row.config_json = TRY(statement.text(3));
    row.secret_ref = TRY(statement.nullable_text(4));
    row.created_at = TRY(statement.text(5));
    return row;
}

Result<std::int64_t> insert_connection(Database& database, std::string_view kind, std::string_view name,
    std::string_view config_json, std::optional<std::string> const& newest_removed)
{
    // The table's own form of the time, at least a millisecond after the newest removed row's.
    TRY(database.execute("INSERT INTO connections(kind, name, config_json, created_at) VALUES (?1, ?2, ?3, "
                         "strftime('%Y-%m-%dT%H:%M:%fZ', max(julianday('now'), "
                         "COALESCE(julianday(?4) + 1.0 / 86400000.0, 0))))",
        kind, name, config_json, newest_removed));
    return database.last_insert_rowid();
}

Result<void> delete_connection_row(Database& database, std::int64_t id)
{
    return database.execute("DELETE FROM connections WHERE id = ?1", id);
}

// On a locked database: the row's creation time; none for no row.
Result<std::optional<std::string>> created_at_of(Database& database, std::int64_t id)
{
    auto statement = TRY(database.prepare("SELECT created_at FROM connections WHERE id = ?1"));
    TRY(statement.bind_all(id));
    if (TRY(statement.step()) != StepResult::Row)
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(statement.text(0)));
}

// On a locked database: the row under the id; none for no row.
Result<std::optional<ConnectionRow>> find_connection(Database& database, std::int64_t id)
{
    auto statement = TRY(database.prepare(fmt::format("{} WHERE id = ?1", connection_select)));
    TRY(statement.bind_all(id));
    if (TRY(statement.step()) != StepResult::Row)
        return std::optional<ConnectionRow>();
    return std::optional<ConnectionRow>(TRY(map_connection_row(statement)));
}

// On a locked database: whether the row under the id is still the connection that was read.
Result<bool> still_same_connection(Database& database, ConnectionIdentity const& connection)
{
    return TRY(created_at_of(database, connection.id)) == connection.created_at;
}

// While the data file could not be opened, the in-memory database in its place names the entries:
// a secret stored now could never be found, nor removed, once it is gone.
Result<void> refuse_without_data_file(DataState& data)
{
    if (auto startup_error = data.startup_error.get())
        return Error { std::move(*startup_error) };
    return ok();
}

// Under the connection-changes lock.
Result<void> remove_while_locked(DataState& data, ConnectionChanges& changes, std::int64_t id)
{
    auto removed = data.db.with([&](Database& database) {
        return database.transaction([&]() -> Result<std::optional<std::string>> {
            if (auto const row = TRY(find_connection(database, id))) {
                changes.note_removed(row->created_at);
                if (changes.on_removal)
                    TRY(changes.on_removal(database, *row));
            }
            // In the same write: a role left naming the id would name whatever connection is
            // given the id next.
            for (AiRole const role : { AiRole::Fast, AiRole::Strong }) {
                auto const choice = TRY(read_ai_role(database, role));
                if (choice && choice->connection_id == id)
                    TRY(delete_setting(database, ai_role_setting_key(role)));
            }
            return remove_connection(database, id);
        });
    });
    auto const secret_ref = TRY(std::move(removed));
    if (!secret_ref)
        return ok();

    // A refusal leaves the entry noted, so the next start removes it.
    return remove_noted_entry(data, *secret_ref);
}

}

ConnectionIdentity identity_of(ConnectionRow const& row) { return ConnectionIdentity { row.id, row.created_at }; }

bool is_connection_of(ConnectionReference const& reference, std::string_view made_at, ConnectionIdentity const& connection)
{
    if (reference.created_at)
        return ConnectionIdentity { reference.id, *reference.created_at } == connection;
    return reference.id == connection.id && connection.created_at <= made_at;
}

Result<WriteBack> write_connection_row(
    DataState& data, ConnectionIdentity const& connection, std::function<Result<void>(Database&)> const& write)
{
    return data.connection_changes.with([&](ConnectionChanges&) {
        return data.db.with([&](Database& database) -> Result<WriteBack> {
            if (!TRY(still_same_connection(database, connection)))
                return WriteBack::ConnectionGone;
            TRY(write(database));
            return WriteBack::Written;
        });
    });
}

Result<WriteBack> write_connection_secret(DataState& data, ConnectionIdentity const& connection, std::string_view secret)
{
    TRY(refuse_without_data_file(data));
    struct Entries {
        std::optional<std::string> named;
        DataFileId file;
    };
    return data.connection_changes.with([&](ConnectionChanges&) -> Result<WriteBack> {
        auto read = data.db.with([&](Database& database) -> Result<std::optional<Entries>> {
            auto const row = TRY(find_connection(database, connection.id));
            if (!row || identity_of(*row) != connection)
                return std::optional<Entries>();
            return std::optional<Entries>(Entries { row->secret_ref, TRY(read_data_file_id(database)) });
        });
        auto const entries = TRY(std::move(read));
        if (!entries)
            return WriteBack::ConnectionGone;
        if (entries->named && is_own_entry_name(*entries->named, connection.id, entries->file)) {
            TRY(data.secrets->set(*entries->named, secret));
            return WriteBack::Written;
        }
        auto const to = TRY(new_connection_entry_name(connection.id, entries->file));
        TRY(rehome_connection_secret(data, connection.id, entries->named, to, secret));
        return WriteBack::Written;
    });
}

Result<bool> still_connected(DataState& data, ConnectionIdentity const& connection)
{
    return data.db.with([&](Database& database) { return still_same_connection(database, connection); });
}

Result<std::vector<ConnectionRow>> query_connections(Database& database)
{
    auto statement = TRY(database.prepare(fmt::format("{} ORDER BY id", connection_select)));
    std::vector<ConnectionRow> rows;
    while (TRY(statement.step()) == StepResult::Row)
        rows.push_back(TRY(map_connection_row(statement)));
    return rows;
}

Result<std::vector<ConnectionRow>> load_connections(DataState& data)
{
    return data.db.with([](Database& database) { return query_connections(database); });
}

Result<std::optional<std::string>> connection_secret(DataState& data, std::int64_t id)
{
    auto const rows = TRY(load_connections(data));
    auto const row = std::find_if(rows.begin(), rows.end(), [&](ConnectionRow const& r) { return r.id == id; });
    if (row == rows.end() || !row->secret_ref)
        return std::optional<std::string>();
    return data.secrets->get(*row->secret_ref);
}

namespace {

Result<std::int64_t> add_while_locked(DataState& data, ConnectionChanges const& changes, std::string_view kind,
    std::string_view name, std::string_view config_json, std::optional<std::string_view> secret)
{
    TRY(refuse_without_data_file(data));
    if (auto parsed = json::parse(config_json); parsed.is_error())
        return Error::format("config is not JSON: {}", parsed.error().text);

    struct Inserted {
        std::int64_t id { 0 };
        std::string entry;
    };
    bool const has_secret = secret && !secret->empty();
    // The row is written with its entry name already set, so the two never disagree in the file;
    // until the store call below has finished, a reader sees the secret as missing.
    auto inserted = data.db.with([&](Database& database) -> Result<Inserted> {
        if (!has_secret)
            return Inserted { TRY(insert_connection(database, kind, name, config_json, changes.newest_removed)), {} };
        return database.transaction([&]() -> Result<Inserted> {
            auto const new_id = TRY(insert_connection(database, kind, name, config_json, changes.newest_removed));
            auto const file = TRY(read_data_file_id(database));
            auto entry = TRY(new_connection_entry_name(new_id, file));
            TRY(set_connection_secret_ref(database, new_id, entry));
            return Inserted { new_id, std::move(entry) };
        });
    });
    if (inserted.is_error())
        return inserted.release_error();
    // Named apart: a lambda below captures the id.
    auto const id = inserted.value().id;
    if (!has_secret)
        return id;

    if (auto stored = data.secrets->set(inserted.value().entry, *secret); stored.is_error()) {
        // No row may stay behind without its secret. The removal notes the entry: a store that gave
        // up waiting may still have kept it, and the next start then removes it. If even the
        // removal fails there is nothing better to tell than why the secret was refused.
        data.db.with([&](Database& database) {
            (void)database.transaction([&] { return remove_connection(database, id); });
        });
        return stored.release_error();
    }
    return id;
}

}

Result<std::int64_t> add_connection(DataState& data, std::string_view kind, std::string_view name,
    std::string_view config_json, std::optional<std::string_view> secret)
{
    // Under the removal's lock: a removal that has deleted the newest row but not yet its entry
    // must not delete the entry of a new row that was given the same id.
    return data.connection_changes.with(
        [&](ConnectionChanges& changes) { return add_while_locked(data, changes, kind, name, config_json, secret); });
}

Result<std::optional<std::string>> remove_connection(Database& database, std::int64_t id)
{
    auto statement = TRY(database.prepare("SELECT secret_ref FROM connections WHERE id = ?1"));
    TRY(statement.bind_all(id));
    std::optional<std::string> secret_ref;
    if (TRY(statement.step()) == StepResult::Row)
        secret_ref = TRY(statement.nullable_text(0));
    // Noted before the row goes: even outside a transaction a stop in between leaves only a note
    // that the row still names, which the start drops.
    if (secret_ref)
        TRY(note_removed_secret(database, *secret_ref));
    TRY(delete_connection_row(database, id));
    return secret_ref;
}

Result<void> set_connection_secret_ref(Database& database, std::int64_t id, std::string_view entry)
{
    return database.execute("UPDATE connections SET secret_ref = ?2 WHERE id = ?1", id, entry);
}

Result<void> remove_connection_and_roles(DataState& data, std::int64_t id)
{
    return data.connection_changes.with(
        [&](ConnectionChanges& changes) { return remove_while_locked(data, changes, id); });
}

Result<void> remove_connection_and_roles(DataState& data, ConnectionIdentity const& connection)
{
    return data.connection_changes.with([&](ConnectionChanges& changes) -> Result<void> {
        auto const same
            = TRY(data.db.with([&](Database& database) { return still_same_connection(database, connection); }));
        if (!same)
            return ok();
        return remove_while_locked(data, changes, connection.id);
    });
}

Result<json::OrderedJson> list_connections(DataState& data)
{
    auto const rows = TRY(load_connections(data));
    json::OrderedJson reply = json::OrderedJson::array();
    for (auto const& row : rows) {
        json::OrderedJson entry = json::OrderedJson::object();
        entry["id"] = row.id;
        entry["kind"] = row.kind;
        entry["name"] = row.name;
        entry["configJson"] = row.config_json;
        entry["secretRef"] = row.secret_ref ? json::OrderedJson(*row.secret_ref) : json::OrderedJson(nullptr);
        entry["createdAt"] = row.created_at;
        reply.push_back(std::move(entry));
    }
    return reply;
}

Result<void> delete_connection(DataState& data, std::int64_t id) { return remove_connection_and_roles(data, id); }

}
