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
    std::string to;
};

Result<std::vector<Move>> moves_due(Database& database)
{
    return database.transaction([&]() -> Result<std::vector<Move>> {
        auto const file = TRY(read_data_file_id(database));
        std::vector<Move> moves;
        for (auto const& row : TRY(query_connections(database))) {
            auto own = connection_entry_name(row.id, file);
            if (row.secret_ref && *row.secret_ref != own)
                moves.push_back(Move { row.id, *row.secret_ref, std::move(own) });
        }
        return moves;
    });
}

Result<void> move_one(DataState& data, Move const& move)
{
    auto const secret = TRY(data.secrets->get(move.from));
    if (!secret)
        return ok();
    return rehome_connection_secret(data, move.id, move.from, move.to, *secret);
}

KeyringReach move_while_locked(DataState& data)
{
    auto const moves = data.db.with([](Database& database) { return moves_due(database); });
    if (moves.is_error()) {
        warn_about_keyring(data,
            fmt::format("Could not read which keyring entries to give this data file's own names: {}",
                moves.error().text));
        return KeyringReach::Answered;
    }
    for (auto const& move : moves.value()) {
        auto const moved = move_one(data, move);
        if (!moved.is_error())
            continue;
        warn_about_keyring(data,
            fmt::format("Could not move the secret of connection {} from the keyring entry {} to {}: {}", move.id,
                move.from, move.to, moved.error().text));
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
