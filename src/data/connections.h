#pragma once

// Connections to outside services: one row of `connections` each, holding everything that is not
// secret, and at most one secret kept only in the credential store under the entry its row's
// secret_ref names: a name given to that secret alone (data/connection_entry_name.h); rows of
// earlier versions name entries of earlier forms until the start moves them. The database lock is
// never held across a credential-store call. While the data file could not be opened (the start-up
// error stands) nothing is stored: the in-memory database in its place is gone at the next start,
// and with it every name that could find such a secret again.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "data/connection_entry_name.h"
#include "data/data_state.h"
#include "data/database.h"

namespace welkinor {

struct ConnectionRow {
    std::int64_t id { 0 };
    std::string kind;
    std::string name;
    // The kind's configuration as stored; opaque here, never a secret.
    std::string config_json;
    // The credential-store entry holding the secret; none when the connection has no secret.
    std::optional<std::string> secret_ref;
    std::string created_at;
};

// Which connection a row is. Ids are given out again once the newest row is removed, so a
// write-back that read a row must not trust the id alone: the creation time (to the millisecond)
// tells the row it read from a newer one under the same id.
struct ConnectionIdentity {
    std::int64_t id { 0 };
    std::string created_at;

    bool operator==(ConnectionIdentity const&) const = default;
};

ConnectionIdentity identity_of(ConnectionRow const& row);

// What a stored record knows of the connection it was made for: the id, and the connection's
// creation time where the record was stored with it (older records keep the id alone).
struct ConnectionReference {
    std::int64_t id { 0 };
    std::optional<std::string> created_at;
};

// Whether `connection` is the one a record made at `made_at` was made for. With the creation
// time this is the write-backs' identity; with the id alone, a connection created after the
// record is never its connection, since ids are given out again. Times in the tables' own form.
bool is_connection_of(ConnectionReference const& reference, std::string_view made_at, ConnectionIdentity const& connection);

enum class WriteBack {
    Written,
    // The connection was removed (or its id given to another) since it was read: nothing written.
    ConnectionGone,
};

// The one rule for every write keyed by a connection id (a bot's state, a rotated token, a role
// naming an AI connection): under the lock that removal holds, check that the row is still the
// connection that was read, and only then write. `write` runs with the database locked.
Result<WriteBack> write_connection_row(
    DataState& data, ConnectionIdentity const& connection, std::function<Result<void>(Database&)> const& write);
// The same for the connection's secret: the credential-store entry is written only while the row
// is still that connection, and the row's secret_ref then names the entry. An entry of the row's
// own (data/connection_entry_name.h) is written over in place: only this connection, and copies of
// its row in copies of the file, ever name it. A row that names no entry, or one of another form
// (an earlier version's), gets a new name in the safe order of data/rehome_connection_secret.h.
// Refused with the start-up error's text while it stands.
Result<WriteBack> write_connection_secret(DataState& data, ConnectionIdentity const& connection, std::string_view secret);

// Whether the row under the connection's id is still that connection (not removed, and the id
// not given to another since).
Result<bool> still_connected(DataState& data, ConnectionIdentity const& connection);

// All connections in id order, on a database the caller holds locked.
Result<std::vector<ConnectionRow>> query_connections(Database& database);
// The same, taking the lock for the one query.
Result<std::vector<ConnectionRow>> load_connections(DataState& data);

// The connection's secret; none alike for a missing row, a row without secret and a missing entry.
Result<std::optional<std::string>> connection_secret(DataState& data, std::int64_t id);

// Inserts the connection and stores its secret (none or empty: no secret, no entry) under a new
// entry name, which the row names from its first write. Returns the new id. When the store refuses
// the secret, the row is removed again (its entry noted for the start, in case the store kept it
// after all) and the store's text returned. Refused with the start-up error's text while it
// stands, secret or none.
Result<std::int64_t> add_connection(DataState& data, std::string_view kind, std::string_view name,
    std::string_view config_json, std::optional<std::string_view> secret);

// On a locked database: deletes the row and returns the secret_ref it had (none for no row).
// The credential store is not touched: the entry is noted among those the start removes
// (data/removed_secrets_note.h) until the caller has removed it. Run it in the transaction that
// takes along what goes with the connection.
Result<std::optional<std::string>> remove_connection(Database& database, std::int64_t id);
Result<void> set_connection_secret_ref(Database& database, std::int64_t id, std::string_view entry);

// Removes the connection, with what the removal hook takes along and each AI role setting that
// names it in the same transaction, then its credential-store entry. When the store refuses, the
// row is gone and the entry stays noted for the next start.
Result<void> remove_connection_and_roles(DataState& data, std::int64_t id);
// The same, but only while the row is still that connection (a set-up replacing the rows it read).
Result<void> remove_connection_and_roles(DataState& data, ConnectionIdentity const& connection);

// Command cores. list_connections replies with an array of
// {"id","kind","name","configJson","secretRef","createdAt"}; configJson is the stored text.
Result<json::OrderedJson> list_connections(DataState& data);
Result<void> delete_connection(DataState& data, std::int64_t id);

}
