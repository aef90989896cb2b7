#include "data/rehome_connection_secret.h"

#include <span>

#include "data/removed_secrets_note.h"

namespace welkinor {

Result<void> rehome_connection_secret(DataState& data, std::int64_t id, std::optional<std::string> const& from,
    std::string const& to, std::string_view secret)
{
    TRY(data.db.with([&](Database& database) { return note_removed_secret(database, to); }));
    TRY(data.secrets->set(to, secret));

    auto renamed = data.db.with([&](Database& database) {
        return database.transaction([&]() -> Result<bool> {
            TRY(database.execute(
                "UPDATE connections SET secret_ref = ?3 WHERE id = ?1 AND secret_ref IS ?2", id, from, to));
            if (database.changes() == 0)
                return false;
            TRY(forget_removed_secrets(database, std::span(&to, 1)));
            if (from)
                TRY(note_removed_secret(database, *from));
            return true;
        });
    });
    auto const moved = TRY(std::move(renamed));
    if (!moved) {
        // The row is gone or names another entry: nothing of it moves, and no row names `to`. An
        // entry the store kept stays noted for the start.
        (void)remove_noted_entry(data, to);
        return ok();
    }
    // A refusal leaves `from` noted for the start: the secret has its new home all the same.
    if (from)
        (void)remove_noted_entry(data, *from);
    return ok();
}

}
