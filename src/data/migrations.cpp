#include "data/migrations.h"

#include <array>
#include <limits>
#include <string_view>

namespace welkinor {

namespace {

// Step N brings a file from version N-1 to N. A shipped step never changes: files in the field
// were migrated by exactly this text.
constexpr std::array<std::string_view, current_schema_version> migration_steps {
    // 1: the first schema.
    R"sql(
CREATE TABLE settings (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE connections (
  id          INTEGER PRIMARY KEY,
  kind        TEXT NOT NULL,
  name        TEXT NOT NULL,
  config_json TEXT NOT NULL DEFAULT '{}',
  secret_ref  TEXT,
  created_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE TABLE jobs (
  id            TEXT PRIMARY KEY,
  enabled       INTEGER NOT NULL DEFAULT 0,
  schedule_json TEXT NOT NULL DEFAULT '{}',
  trust         TEXT NOT NULL DEFAULT 'ask',
  model_fast    TEXT,
  model_strong  TEXT,
  last_run_at   TEXT,
  state_json    TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE runs (
  id          INTEGER PRIMARY KEY,
  job_id      TEXT NOT NULL REFERENCES jobs(id),
  started_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  finished_at TEXT,
  status      TEXT NOT NULL DEFAULT 'running',
  summary     TEXT,
  error       TEXT,
  dry_run     INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX runs_job ON runs(job_id, started_at);
CREATE TABLE items (
  id        INTEGER PRIMARY KEY,
  run_id    INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  kind      TEXT NOT NULL,
  ref       TEXT,
  data_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX items_run ON items(run_id);
CREATE TABLE approvals (
  id          INTEGER PRIMARY KEY,
  job_id      TEXT NOT NULL REFERENCES jobs(id),
  run_id      INTEGER REFERENCES runs(id),
  kind        TEXT NOT NULL,
  to_addr     TEXT,
  subject     TEXT,
  body        TEXT,
  meta_json   TEXT NOT NULL DEFAULT '{}',
  status      TEXT NOT NULL DEFAULT 'pending',
  created_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  decided_at  TEXT,
  decided_via TEXT
);
CREATE INDEX approvals_status ON approvals(status, created_at);
CREATE TABLE sent (
  id          INTEGER PRIMARY KEY,
  approval_id INTEGER REFERENCES approvals(id),
  job_id      TEXT NOT NULL REFERENCES jobs(id),
  to_addr     TEXT NOT NULL,
  message_id  TEXT,
  stage_key   TEXT,
  sent_at     TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE UNIQUE INDEX sent_once ON sent(job_id, stage_key) WHERE stage_key IS NOT NULL;
CREATE TABLE ai_usage (
  id         INTEGER PRIMARY KEY,
  job_id     TEXT,
  provider   TEXT NOT NULL,
  model      TEXT NOT NULL,
  in_tokens  INTEGER NOT NULL DEFAULT 0,
  out_tokens INTEGER NOT NULL DEFAULT 0,
  cost_usd   REAL,
  at         TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX ai_usage_at ON ai_usage(at);
CREATE TABLE log (
  at      TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  level   TEXT NOT NULL,
  source  TEXT NOT NULL,
  message TEXT NOT NULL
);
CREATE INDEX log_at ON log(at);
)sql",
    // 2: when a job was last switched on.
    R"sql(
ALTER TABLE jobs ADD COLUMN enabled_at TEXT;
)sql",
    // 3: dry runs, sending errors, stage keys and notifier references on approvals.
    R"sql(
ALTER TABLE approvals ADD COLUMN dry_run INTEGER NOT NULL DEFAULT 0;
ALTER TABLE approvals ADD COLUMN error TEXT;
ALTER TABLE approvals ADD COLUMN stage_key TEXT;
ALTER TABLE approvals ADD COLUMN notified_json TEXT NOT NULL DEFAULT '{}';
CREATE INDEX approvals_job ON approvals(job_id, status);
CREATE INDEX sent_to ON sent(job_id, to_addr);
)sql",
    // 4: invoices.
    R"sql(
CREATE TABLE invoices (
  id            INTEGER PRIMARY KEY,
  source        TEXT NOT NULL,
  number        TEXT NOT NULL,
  customer_name TEXT,
  email         TEXT,
  amount_minor  INTEGER NOT NULL,
  currency      TEXT NOT NULL,
  due_date      TEXT,
  paid          INTEGER NOT NULL DEFAULT 0,
  updated_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE UNIQUE INDEX invoices_number ON invoices(source, number);
)sql",
    // 5: a run's proposals are counted through its own index entries, not by reading every
    // approval of its job (the run history and the job list count them on every poll).
    R"sql(
CREATE INDEX approvals_run ON approvals(run_id);
)sql",
    // 6: the bytes of a sent message whose copy is still owed to the Sent folder, kept until the
    // copy is found there or filed, so that a stop in between does not lose it. NULL when none
    // is owed, which is what every send recorded before this step gets.
    R"sql(
ALTER TABLE sent ADD COLUMN copy_owed TEXT;
)sql",
    // 7: what is asked for each mail a triage run reads, for each send and on each look at the
    // waiting list finds its rows through an index rather than by reading the whole history. A
    // stage key is found with its job (exactly, or as a prefix by a range); a reply to an address
    // by the address as every look-up compares it (ASCII letters folded) and then by the key; a
    // send by its approval. The approvals of one status come in id order, newest first, with no
    // sort (the index ends with the id); the creation time after the status served no look-up.
    R"sql(
CREATE INDEX approvals_stage ON approvals(job_id, stage_key);
CREATE INDEX approvals_to ON approvals(job_id, lower(to_addr), stage_key);
DROP INDEX approvals_status;
CREATE INDEX approvals_by_status ON approvals(status);
DROP INDEX sent_to;
CREATE INDEX sent_to_address ON sent(job_id, lower(to_addr));
CREATE INDEX sent_approval ON sent(approval_id);
)sql",
    // 8: the file's identity, which the names of its credential-store entries carry, so that no
    // other data file of the account (whose connection ids start at 1 just the same) names them.
    // 128 bits from SQLite's random source, as 32 lower-case hexadecimal digits.
    R"sql(
INSERT INTO settings(key, value) VALUES ('data_file.id', lower(hex(randomblob(16))));
)sql",
};

// How long a statement that finds the file locked by another connection retries.
constexpr int busy_timeout_ms = 5000;

// SQLite opens a file it may not change (a read-only file or folder) for reading alone, and a
// full disk still lets it read: either way the file opens, reads well and then refuses every
// change with the database's own text. One committed write proves that changes are kept: the
// version is written back as it is. It goes through the WAL file like every change, so a disk
// without room for a page of the WAL fails it too. The probe never waits for the write lock:
// another program writing to the file says nothing about whether this one can.
Result<void> check_file_takes_writes(Database& database)
{
    TRY(database.exec("PRAGMA busy_timeout = 0"));
    bool locked_elsewhere = false;
    auto const written = database.transaction([&]() -> Result<void> {
        auto version = database.exec(fmt::format("PRAGMA user_version = {}", current_schema_version));
        locked_elsewhere = version.is_error() && database.last_failure_was_busy();
        return version;
    });
    TRY(database.exec(fmt::format("PRAGMA busy_timeout = {}", busy_timeout_ms)));
    if (written.is_error() && !locked_elsewhere)
        return Error::format("the data file cannot be written: {}", written.error().text);
    return ok();
}

Result<Database> prepared(Result<Database> opened)
{
    if (opened.is_error())
        return opened;
    Database database = opened.release_value();
    TRY(prepare_database(database));
    return database;
}

}

Result<std::uint32_t> read_user_version(Database& database)
{
    auto statement = TRY(database.prepare("PRAGMA user_version"));
    if (TRY(statement.step()) != StepResult::Row)
        return Error { "Query returned no rows" };
    std::int64_t const version = TRY(statement.i64(0));
    if (version < 0 || version > std::numeric_limits<std::uint32_t>::max())
        return Error::format("Integer {} out of range at index 0", version);
    return static_cast<std::uint32_t>(version);
}

Result<void> prepare_database(Database& database)
{
    TRY(database.exec("PRAGMA foreign_keys = ON"));
    TRY(database.exec(fmt::format("PRAGMA busy_timeout = {}", busy_timeout_ms)));

    // The version is checked before the journal mode changes: switching to WAL rewrites the file
    // header, and a file from a newer program must be left exactly as it was.
    std::uint32_t const version = TRY(read_user_version(database));
    if (version > current_schema_version)
        return Error::format("data file is schema {}, this version knows up to {}; update Welkinor", version,
            current_schema_version);

    if (database.path())
        TRY(database.exec("PRAGMA journal_mode = WAL"));

    for (std::uint32_t step = version + 1; step <= current_schema_version; ++step) {
        auto applied = database.transaction([&]() -> Result<void> {
            TRY(database.exec(migration_steps[step - 1]));
            // PRAGMA takes no bound parameters; the number is ours, not outside input.
            return database.exec(fmt::format("PRAGMA user_version = {}", step));
        });
        if (applied.is_error())
            return applied;
    }
    if (database.path())
        TRY(check_file_takes_writes(database));
    return ok();
}

Result<Database> open_database(std::filesystem::path const& path) { return prepared(Database::open_file(path)); }

Result<Database> open_memory_database() { return prepared(Database::open_memory()); }

}
