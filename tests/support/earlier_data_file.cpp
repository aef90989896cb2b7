/*
 * Builds SQL scripts that recreate the schemas earlier releases left behind, one script per
 * version. earlier_schema concatenates constant fragments in a fixed order. First come jobs and
 * approvals in their version's shape, then the tables shared by all versions, then indexes and
 * columns gated on version ranges. Everything runs inside BEGIN and COMMIT, with user_version set
 * just before the commit. The order matters where a fragment alters or indexes a table: each such
 * fragment comes after the CREATE TABLE it needs.
 */
#include "support/earlier_data_file.h"

namespace welkinor::testing {

namespace {

// Tables whose definitions match in versions 1 to 7; sent's copy_owed column is added separately
// from version 6 on.
constexpr char const* tables_of_every_version = R"(
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE connections (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, name TEXT NOT NULL,
  config_json TEXT NOT NULL DEFAULT '{}', secret_ref TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')));
CREATE TABLE runs (id INTEGER PRIMARY KEY, job_id TEXT NOT NULL REFERENCES jobs(id),
  started_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')), finished_at TEXT,
  status TEXT NOT NULL DEFAULT 'running', summary TEXT, error TEXT, dry_run INTEGER NOT NULL DEFAULT 0);
CREATE INDEX runs_job ON runs(job_id, started_at);
CREATE TABLE items (id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  kind TEXT NOT NULL, ref TEXT, data_json TEXT NOT NULL DEFAULT '{}');
CREATE INDEX items_run ON items(run_id);
CREATE TABLE sent (id INTEGER PRIMARY KEY, approval_id INTEGER REFERENCES approvals(id),
  job_id TEXT NOT NULL REFERENCES jobs(id), to_addr TEXT NOT NULL, message_id TEXT, stage_key TEXT,
  sent_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')));
CREATE UNIQUE INDEX sent_once ON sent(job_id, stage_key) WHERE stage_key IS NOT NULL;
CREATE TABLE ai_usage (id INTEGER PRIMARY KEY, job_id TEXT, provider TEXT NOT NULL, model TEXT NOT NULL,
  in_tokens INTEGER NOT NULL DEFAULT 0, out_tokens INTEGER NOT NULL DEFAULT 0, cost_usd REAL,
  at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')));
CREATE INDEX ai_usage_at ON ai_usage(at);
CREATE TABLE log (at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')), level TEXT NOT NULL,
  source TEXT NOT NULL, message TEXT NOT NULL);
CREATE INDEX log_at ON log(at);
)";

// Used for version 1 only.
constexpr char const* jobs_version_1 = R"(
CREATE TABLE jobs (id TEXT PRIMARY KEY, enabled INTEGER NOT NULL DEFAULT 0,
  schedule_json TEXT NOT NULL DEFAULT '{}', trust TEXT NOT NULL DEFAULT 'ask', model_fast TEXT,
  model_strong TEXT, last_run_at TEXT, state_json TEXT NOT NULL DEFAULT '{}');
)";
// Used from version 2 on, which adds enabled_at to the version 1 columns.
constexpr char const* jobs_version_2 = R"(
CREATE TABLE jobs (id TEXT PRIMARY KEY, enabled INTEGER NOT NULL DEFAULT 0,
  schedule_json TEXT NOT NULL DEFAULT '{}', trust TEXT NOT NULL DEFAULT 'ask', model_fast TEXT,
  model_strong TEXT, last_run_at TEXT, state_json TEXT NOT NULL DEFAULT '{}', enabled_at TEXT);
)";
// Used for versions 1 and 2.
constexpr char const* approvals_version_1 = R"(
CREATE TABLE approvals (id INTEGER PRIMARY KEY, job_id TEXT NOT NULL REFERENCES jobs(id),
  run_id INTEGER REFERENCES runs(id), kind TEXT NOT NULL, to_addr TEXT, subject TEXT, body TEXT,
  meta_json TEXT NOT NULL DEFAULT '{}', status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')), decided_at TEXT, decided_via TEXT);
)";
// Used from version 3 on, which adds dry_run, error, stage_key and notified_json plus the
// approvals_job index.
constexpr char const* approvals_version_3 = R"(
CREATE TABLE approvals (id INTEGER PRIMARY KEY, job_id TEXT NOT NULL REFERENCES jobs(id),
  run_id INTEGER REFERENCES runs(id), kind TEXT NOT NULL, to_addr TEXT, subject TEXT, body TEXT,
  meta_json TEXT NOT NULL DEFAULT '{}', status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')), decided_at TEXT, decided_via TEXT,
  dry_run INTEGER NOT NULL DEFAULT 0, error TEXT, stage_key TEXT, notified_json TEXT NOT NULL DEFAULT '{}');
CREATE INDEX approvals_job ON approvals(job_id, status);
)";
// Present only in versions 3 to 6; version 7 has sent_to_address on lower(to_addr) instead.
constexpr char const* sent_index_version_3 = "CREATE INDEX sent_to ON sent(job_id, to_addr);";
// Added from version 4 on.
constexpr char const* invoices_version_4 = R"(
CREATE TABLE invoices (id INTEGER PRIMARY KEY, source TEXT NOT NULL, number TEXT NOT NULL, customer_name TEXT,
  email TEXT, amount_minor INTEGER NOT NULL, currency TEXT NOT NULL, due_date TEXT, paid INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')));
CREATE UNIQUE INDEX invoices_number ON invoices(source, number);
)";

// Added from version 5 on.
constexpr char const* approvals_run_index_version_5 = "CREATE INDEX approvals_run ON approvals(run_id);";
// Added from version 6 on. This ALTER must run after tables_of_every_version has created sent.
constexpr char const* sent_copy_owed_version_6 = "ALTER TABLE sent ADD COLUMN copy_owed TEXT;";

// Present in versions up to 6; version 7 has approvals_by_status on status alone instead.
constexpr char const* approvals_status_index_before_version_7 = "CREATE INDEX approvals_status ON approvals(status, created_at);";
// Version 7's indexes, which include lower(to_addr) expression indexes on approvals and sent.
constexpr char const* indexes_version_7 = R"(
CREATE INDEX approvals_stage ON approvals(job_id, stage_key);
CREATE INDEX approvals_to ON approvals(job_id, lower(to_addr), stage_key);
CREATE INDEX approvals_by_status ON approvals(status);
CREATE INDEX sent_to_address ON sent(job_id, lower(to_addr));
CREATE INDEX sent_approval ON sent(approval_id);
)";

}

std::string earlier_schema(int version)
{
    std::string script = "BEGIN;";
    // For example, version 5 takes jobs_version_2, approvals_version_3, the shared tables,
    // sent_to, invoices and approvals_run, then approvals_status, and ends with user_version 5.
    script += version >= 2 ? jobs_version_2 : jobs_version_1;
    script += version >= 3 ? approvals_version_3 : approvals_version_1;
    script += tables_of_every_version;
    // sent_to is created only after tables_of_every_version has made sent.
    if (version >= 3 && version < 7)
        script += sent_index_version_3;
    if (version >= 4)
        script += invoices_version_4;
    if (version >= 5)
        script += approvals_run_index_version_5;
    if (version >= 6)
        script += sent_copy_owed_version_6;
    // Exactly one of the two approvals status index forms is added to each script.
    script += version >= 7 ? indexes_version_7 : approvals_status_index_before_version_7;
    // user_version is set inside the transaction, so it is committed together with the tables it
    // describes.
    script += "PRAGMA user_version = " + std::to_string(version) + "; COMMIT;";
    return script;
}

}
