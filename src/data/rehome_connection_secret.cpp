#include "data/rehome_connection_secret.h"

#include <span>

#include "data/removed_secrets_note.h"

namespace welkinor {

Result<void> rehome_connection_secret(DataState& data, std::int64_t id, std::optional<std::string> const& from,
    std::string const& to, std::string_view secret)
{
    TRY(data.secrets->set(to, secret));
    if (from == to)
        return ok();

    auto renamed = data.db.with([&](Database& database) {
        return database.transaction([&]() -> Result<bool> {
            TRY(database.execute(
                "UPDATE connections SET secret_ref = ?3 WHERE id = ?1 AND secret_ref IS ?2", id, from, to));
            if (database.changes() == 0)
                return false;
            if (from)
                TRY(note_removed_secret(database, *from));
            return true;
        });
    });
    auto const moved = TRY(std::move(renamed));
    // The row is gone or names another entry: nothing of it moves. The entry just written carries
    // this file's identity and no row names it, so the start removes it.
    if (!moved || !from)
        return ok();

    if (data.secrets->remove(*from).is_error())
        return ok();
    // Best effort: a name left noted only has the next start remove an entry already gone.
    data.db.with([&](Database& database) { (void)forget_removed_secrets(database, std::span(&*from, 1)); });
    return ok();
}

}
