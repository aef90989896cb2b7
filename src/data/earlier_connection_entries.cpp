/*
 * Gives each connection secret that sits under an entry name this data file does not own a new
 * name of its own, at start. One transaction reads the data file id and lists the rows that need a
 * move. Then each secret is read from the store and rehomed one row at a time, with the
 * connection-changes lock held throughout. Each failure becomes a keyring warning, and only a
 * store that cannot be accessed stops the loop.
 */
#include "data/earlier_connection_entries.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "data/connections.h"
#include "data/log.h"
#include "data/rehome_connection_secret.h"
#include "platform/secret_store_failure.h"

namespace welkinor {

namespace {

struct Move {
    std::int64_t id { 0 };
    std::string from;
};

struct MovesDue {
    DataFileId file;
    std::vector<Move> moves;
};

Result<MovesDue> moves_due(Database& database)
{
    return database.transaction([&]() -> Result<MovesDue> {
        MovesDue due { TRY(read_data_file_id(database)), {} };
        for (auto const& row : TRY(query_connections(database))) {
            if (row.secret_ref && !is_own_entry_name(*row.secret_ref, row.id, due.file))
                due.moves.push_back(Move { row.id, *row.secret_ref });
        }
        return due;
    });
}

Result<void> move_one(DataState& data, DataFileId const& file, Move const& move)
{
    auto const secret = TRY(data.secrets->get(move.from));
    // A missing entry leaves the row as it is, and nothing is written.
    if (!secret)
        return ok();
    return rehome_connection_secret(data, move.id, move.from, TRY(new_connection_entry_name(move.id, file)), *secret);
}

KeyringReach move_while_locked(DataState& data)
{
    // The list is read in one call under the database lock, which is released before any
    // credential-store call.
    auto const due = data.db.with([](Database& database) { return moves_due(database); });
    if (due.is_error()) {
        warn_about_keyring(data,
            fmt::format("Could not read which keyring entries to give this data file's own names: {}",
                due.error().text));
        return KeyringReach::Answered;
    }
    for (auto const& move : due->moves) {
        auto const moved = move_one(data, due->file, move);
        if (!moved.is_error())
            continue;
        warn_about_keyring(data,
            fmt::format("Could not move the secret of connection {} from the keyring entry {} to a name of its own: {}",
                move.id, move.from, moved.error().text));
        if (classify_secret_store_error(moved.error()) == SecretStoreFailureKind::CannotAccess)
            return KeyringReach::Unreachable;
    }
    return KeyringReach::Answered;
}

}

KeyringReach move_earlier_connection_entries(DataState& data)
{
    if (data.startup_error.get())
        return KeyringReach::Answered;
    return data.connection_changes.with([&](ConnectionChanges&) { return move_while_locked(data); });
}

}
