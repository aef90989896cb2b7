// The program's command table: the commands wired so far, through invoke_handler.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/dispatch.h"
#include "app/smoke_state.h"
#include "data/connections.h"
#include "data/migrations.h"
#include "data/settings.h"
#include "fake_application.h"
#include "phone/ntfy_connection.h"
#include "phone/ntfy_notifier.h"
#include "phone/telegram_notifier.h"
#include "platform/folders.h"
#include "platform/secret_store_memory.h"
#include "platform/system.h"
#include "platform/tray_host.h"
#include "support/data_state_fixture.h"
#include "support/fake_ntfy_server.h"
#include "support/fake_stripe_server.h"
#include "support/fake_telegram_server.h"
#include "support/sqlite_write_lock.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using testing::FakeApplication;
using testing::make_bytes_invocation;
using testing::make_invocation;
using testing::ReplyRecorder;

class CommandTableTest : public testing::TempDirTest {
protected:
    void SetUp() override
    {
        // The data file lives on disk because a later test locks it from another process, and the
        // secret store is the fixture's own so tests can inspect the entries that commands leave
        // behind.
        data = testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk, secrets);
        // Commands take their data state from what the application manages; a bare FakeApplication
        // without this step answers with "state not managed for field `data`".
        app.state().manage(data);
    }

    // Runs a command with a JSON text payload the way the window would. It records a test failure
    // if the name is not in the table, and returns the recorded reply as "ok: <json>" or "error:
    // <json string>".
    std::string call(std::string name, std::string_view payload)
    {
        ReplyRecorder recorder;
        EXPECT_TRUE(invoke_handler(app, make_invocation(name, payload, recorder))) << name;
        return recorder.text();
    }

    // Sends a raw bytes payload instead of JSON: commands with arguments refuse it, while
    // core_info, which reads none, answers as usual.
    std::string call_with_bytes(std::string name, RawBytes payload)
    {
        ReplyRecorder recorder;
        EXPECT_TRUE(invoke_handler(app, make_bytes_invocation(name, std::move(payload), recorder))) << name;
        return recorder.text();
    }

    // Stores an "ai" connection with the secret "key-1" and returns its id. On failure it records
    // the failure and returns 0, so the test goes on with an id that names no row.
    std::int64_t add(std::string_view name)
    {
        auto added = add_connection(*data, "ai", name, "{}", "key-1");
        EXPECT_FALSE(added.is_error());
        return added.is_error() ? 0 : added.value();
    }

    // Reads the setting straight from the database, outside the command table, to check what a
    // command stored; nullopt means the key is absent.
    std::optional<std::string> setting(std::string_view key)
    {
        return data->db.with([&](Database& db) { return get_setting(db, key); }).value();
    }

    FakeApplication app;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<DataState> data;
};

// Lookup is by exact, case-sensitive name: other casing, a dash, a missing underscore, surrounding
// spaces, a suffix or the empty name are all unknown.
TEST_F(CommandTableTest, NamesMatchExactly)
{
    for (std::string name : { "Core_info", "core_Info", "CORE_INFO", "core-info", "coreinfo", " core_info", "core_info ",
             "data_status2", "export_data2", "" }) {
        ReplyRecorder recorder;
        // An unknown name makes invoke_handler return false and sends no reply at all, not even an
        // error.
        EXPECT_FALSE(invoke_handler(app, make_invocation(name, R"({})", recorder))) << name;
        EXPECT_TRUE(recorder.replies().empty()) << name;
    }
}

TEST_F(CommandTableTest, CoreInfoGivesVersionAndDataFolder)
{
    // Without smoke mode, dataDir is the folder computed from the application id, not the test's
    // temporary folder.
    auto const location = data_folder_location(application_id());
    ASSERT_FALSE(location.is_error()) << location.error().text;
    // Whatever this machine's session bus says; the browser tests put a watcher with and without a
    // tray host on the bus.
    json::OrderedJson const expected { { "version", "0.1.0" }, { "dataDir", location.value().string() },
        { "tray", find_tray_host() == TrayHost::Present } };
    EXPECT_EQ(call("core_info", R"({})"), "ok: " + json::dump(expected));
    // Without arguments the payload is never looked at.
    EXPECT_EQ(call_with_bytes("core_info", RawBytes { 0xff }), "ok: " + json::dump(expected));
}

TEST_F(CommandTableTest, CoreInfoInSmokeModeNamesTheSmokeDataFolderAndMarksTheWindow)
{
    // The smoke state is rooted at temp/"smoke", so core_info reports temp/"smoke"/"data" as
    // dataDir instead of the usual location.
    auto smoke = new_smoke_state(temp / "smoke", "0.1.0");
    app.state().manage(smoke);
    json::OrderedJson const expected { { "version", "0.1.0" }, { "dataDir", (temp / "smoke" / "data").string() },
        { "tray", find_tray_host() == TrayHost::Present } };

    // window_called starts false, the first core_info sets it, and it stays true after the second
    // call, whose reply is unchanged.
    EXPECT_FALSE(smoke->window_called.load());
    EXPECT_EQ(call("core_info", R"({})"), "ok: " + json::dump(expected));
    EXPECT_TRUE(smoke->window_called.load());
    EXPECT_EQ(call("core_info", R"({})"), "ok: " + json::dump(expected));
    EXPECT_TRUE(smoke->window_called.load());
}

TEST_F(CommandTableTest, CommandsNameTheMissingStateObject)
{
    // No state is managed here: the name is still found (invoke_handler returns true), and the
    // reply names the missing field and the command.
    FakeApplication bare;
    for (std::string name : { "data_status", "list_connections", "wizard_done" }) {
        ReplyRecorder recorder;
        ASSERT_TRUE(invoke_handler(bare, make_invocation(name, R"({})", recorder)));
        EXPECT_EQ(recorder.text(), "error: \"state not managed for field `data` on command `" + name + "`\"");
    }
}

TEST_F(CommandTableTest, DataStatusReplyHasItsKeysInOrder)
{
    add("one");
    // A startup error set directly on the data state comes back as startupError.
    data->startup_error.set("the file was locked");
    auto const db_path = (temp / "welkinor.db").string();
    // The expected reply is an OrderedJson parsed from text, so the key order dbPath,
    // schemaVersion, connections, keychain, startupError is part of the check. db_path is dumped
    // through JSON so that any special characters in the temporary path are escaped as in the
    // reply.
    EXPECT_EQ(call("data_status", R"({})"),
        "ok: " + json::dump(json::OrderedJson::parse(R"({"dbPath":)" + json::dump(json::Json(db_path))
            + R"(,"schemaVersion":8,"connections":1,"keychain":{"ok":true,"message":null},)"
            + R"("startupError":"the file was locked"})")));
}

TEST_F(CommandTableTest, ListAndDeleteConnections)
{
    auto const first = add("first");
    auto const second = add("second");
    // The entry name is taken while its row still exists, so its removal can be checked after the
    // delete.
    auto const first_entry = testing::own_entry_name(*data, first);
    // The expected list comes from the library call itself, so this checks that the command passes
    // it through unchanged.
    auto const listed = list_connections(*data);
    ASSERT_FALSE(listed.is_error());
    EXPECT_EQ(call("list_connections", R"({})"), "ok: " + json::dump(listed.value()));

    // Argument errors name the key and the command, then carry the deserializer's message; a
    // boolean is not an i64.
    EXPECT_EQ(call("delete_connection", R"({"id":true})"),
        "error: \"invalid args `id` for command `delete_connection`: invalid type: boolean `true`, expected i64\"");
    EXPECT_EQ(call_with_bytes("delete_connection", RawBytes {}),
        "error: \"invalid args `id` for command `delete_connection`: command delete_connection expected a value for "
        "key id but the IPC call used a bytes payload\"");
    // Neither refused call removed a row.
    EXPECT_EQ(load_connections(*data).value().size(), 2u);

    // With a JSON integer id the delete succeeds and replies null.
    EXPECT_EQ(call("delete_connection", json::dump(json::Json { { "id", first } })), "ok: null");
    auto const left = load_connections(*data).value();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().id, second);
    // Deleting the row also removed its keychain entry.
    EXPECT_FALSE(secrets->entries().contains(first_entry));
}

TEST_F(CommandTableTest, WizardDoneFollowsTheSetting)
{
    EXPECT_EQ(call("wizard_done", R"({})"), "ok: false");
    EXPECT_EQ(call("wizard_set_done", R"({"done":true})"), "ok: null");
    // The command stores the flag as "1" or "0".
    EXPECT_EQ(setting("wizard.done"), "1");
    EXPECT_EQ(call("wizard_done", R"({})"), "ok: true");
    EXPECT_EQ(call("wizard_set_done", R"({"done":false})"), "ok: null");
    EXPECT_EQ(setting("wizard.done"), "0");
    EXPECT_EQ(call("wizard_done", R"({})"), "ok: false");

    // Only exactly "1" counts as finished.
    for (std::string value : { "true", "yes", " 1", "01" }) {
        // Written directly rather than through the command, to try values the command never
        // writes.
        ASSERT_FALSE(save_setting(*data, "wizard.done", value).is_error());
        EXPECT_EQ(call("wizard_done", R"({})"), "ok: false") << value;
    }
}

TEST_F(CommandTableTest, InvoiceStagesAreReadAndSavedThroughTheTable)
{
    // With nothing saved, the stages are 3, 10 and 21 days.
    EXPECT_EQ(call("invoice_stages_get", R"({})"), "ok: [3,10,21]");
    // Semicolons are accepted as separators; the setting is stored comma-separated and the reply
    // is the parsed list.
    EXPECT_EQ(call("invoice_stages_set", R"({"text":"3;10;21"})"), "ok: [3,10,21]");
    EXPECT_EQ(setting("job.invoice-chasing.stages"), "3,10,21");
    // 0 is outside 1..365, so the whole text is refused.
    EXPECT_EQ(call("invoice_stages_set", R"({"text":"0"})"),
        "error: \"Each number of days must be between 1 and 365.\"");
    // Spaces separate numbers too, and the get that follows returns the latest saved list.
    EXPECT_EQ(call("invoice_stages_set", R"({"text":"2 9"})"), "ok: [2,9]");
    EXPECT_EQ(call("invoice_stages_get", R"({})"), "ok: [2,9]");
}

TEST_F(CommandTableTest, WizardSetDoneNeedsABoolean)
{
    EXPECT_EQ(call("wizard_set_done", R"({})"),
        "error: \"invalid args `done` for command `wizard_set_done`: command wizard_set_done missing required key done\"");
    EXPECT_EQ(call("wizard_set_done", R"({"done":"yes"})"),
        "error: \"invalid args `done` for command `wizard_set_done`: invalid type: string \\\"yes\\\", expected a "
        "boolean\"");
    // Neither failed call wrote the setting.
    EXPECT_EQ(setting("wizard.done"), std::nullopt);
}

TEST_F(CommandTableTest, AiSetCapKeepsTheCapWhenItsArgumentsAreNoObject)
{
    EXPECT_EQ(call("ai_set_cap", R"({"capUsd":25})"), "ok: null");
    // Whole payloads that are not objects (array, number, string, null, true) fail the type check
    // before anything is saved.
    for (std::string_view payload : { R"([25])", R"(25)", R"("capUsd")", R"(null)", R"(true)" }) {
        EXPECT_TRUE(call("ai_set_cap", payload).starts_with(
            "error: \"invalid args `capUsd` for command `ai_set_cap`: invalid type: "))
            << payload;
        // The cap of 25 from the first call survives each refusal.
        EXPECT_EQ(setting("ai.monthly_cap_usd"), "25") << payload;
    }
    // An object without the key still removes the cap, as null does.
    EXPECT_EQ(call("ai_set_cap", R"({})"), "ok: null");
    // Removing the cap deletes the key rather than storing an empty value.
    EXPECT_EQ(setting("ai.monthly_cap_usd"), std::nullopt);
}

TEST_F(CommandTableTest, DatabaseFailureIsTheReply)
{
    // Dropping the table under the data state makes SQLite fail, and that message is passed
    // unchanged as the reply for reads and writes alike.
    ASSERT_FALSE(data->db.with([](Database& db) { return db.exec("DROP TABLE settings"); }).is_error());
    EXPECT_EQ(call("wizard_done", R"({})"), R"(error: "no such table: settings")");
    EXPECT_EQ(call("wizard_set_done", R"({"done":true})"), R"(error: "no such table: settings")");
}


// Another process may hold the data file's write lock for seconds (SQLite then waits up to its
// busy timeout); the calling thread, the window's, must not wait with it.
TEST_F(CommandTableTest, WhileAnotherProcessHoldsTheWriteLockTheCallerNeverWaits)
{
    // Holds the data file's write lock from outside the data state's connection until release().
    testing::SqliteWriteLock lock(temp / "welkinor.db");

    ReplyRecorder write;
    ReplyRecorder read_after;
    // Both calls return at once even though the write is blocked; their replies are recorded
    // later.
    ASSERT_TRUE(invoke_handler(app, make_invocation("wizard_set_done", R"({"done":true})", write)));
    ASSERT_TRUE(invoke_handler(app, make_invocation("wizard_done", R"({})", read_after)));
    EXPECT_TRUE(write.replies().empty());

    // These two run on the calling thread (Runs::Now in the next test's list), so they answer
    // while the lock is held.
    for (std::string name : { "core_info", "ai_presets" }) {
        ReplyRecorder quick;
        ASSERT_TRUE(invoke_handler(app, make_invocation(name, R"({})", quick)));
        ASSERT_EQ(quick.replies().size(), 1u) << name;
        EXPECT_EQ(quick.replies().front().kind, ReplyKind::Success) << name;
    }
    // Still waiting on the lock.
    EXPECT_TRUE(write.replies().empty());
    EXPECT_TRUE(read_after.replies().empty());

    // Releasing the lock lets the queued write, then the read, complete.
    lock.release();
    EXPECT_EQ(write.text(), "ok: null");
    // The read was made after the write and is answered after it.
    EXPECT_EQ(read_after.text(), "ok: true");
}

TEST_F(CommandTableTest, StripeConnectChecksTheKeyAgainstTheAccountAndStoresIt)
{
    testing::FakeStripeServer stripe;
    // Pointing the stripe.base setting at the fake server keeps the connect call local.
    ASSERT_FALSE(save_setting(*data, "stripe.base", stripe.base_url()).is_error());
    EXPECT_EQ(call("stripe_connect", R"({})"),
        R"(error: "invalid args `key` for command `stripe_connect`: command stripe_connect missing required key key")");
    EXPECT_EQ(call("stripe_connect", R"({"key":"pk_live_123"})"),
        R"(error: "That is a publishable key (pk_…), which cannot read invoices. Create a restricted key instead (steps above).")");
    // Both refusals happen before any request: the missing key, and the "pk_" prefix check.
    EXPECT_TRUE(stripe.requests().empty());

    // The fake's accepted key passes, and the reply carries the new connection's id and the
    // account check.
    auto const reply = call("stripe_connect", json::dump(json::Json { { "key", stripe.accepted_key() } }));
    EXPECT_TRUE(reply.starts_with(R"(ok: {"id":)")) << reply;
    EXPECT_TRUE(reply.ends_with(R"("check":{"mode":"test","restricted":true,"openInvoices":0,"warning":null}})")) << reply;
    // The key is kept as exactly one keychain entry.
    EXPECT_EQ(secrets->entries().size(), 1u);
}

TEST_F(CommandTableTest, NtfyCommandsSetUpTestAndDisconnectThePushChannel)
{
    testing::FakeNtfyServer ntfy;
    EXPECT_EQ(call("ntfy_test", R"({})"), R"(error: "ntfy is not set up.")");
    // Topic suggestions need a managed NtfyTopicSuggestion (field `ns`); the other ntfy commands
    // do not.
    EXPECT_EQ(call("ntfy_suggest_topic", R"({})"), R"(error: "state not managed for field `ns` on command `ntfy_suggest_topic`")");
    app.state().manage(std::make_shared<NtfyTopicSuggestion>());
    auto const suggested = call("ntfy_suggest_topic", R"({})");
    ASSERT_TRUE(suggested.starts_with(R"(ok: "welkinor-)")) << suggested;
    // Strips the leading `ok: "` (5 characters) and the closing quote, leaving the bare topic:
    // size minus 6 characters.
    auto const topic = suggested.substr(5, suggested.size() - 6);
    // Asked again (the panel drawn anew), it suggests the same topic until one is saved.
    EXPECT_EQ(call("ntfy_suggest_topic", R"({})"), suggested);

    EXPECT_EQ(call("ntfy_setup", json::dump(json::Json { { "server", "http://localhost.example.com" }, { "topic", topic } })),
        R"(error: "The ntfy server address must start with https://")");
    // "short" has 5 characters, under the 16 minimum.
    EXPECT_EQ(call("ntfy_setup", json::dump(json::Json { { "server", ntfy.base_url() + "/" }, { "topic", "short" } })),
        R"(error: "The topic must be 16-64 letters, digits, - or _. Use the suggested one: anyone who knows it can read the pushes.")");
    // Refused setups do not use up the suggestion.
    EXPECT_EQ(call("ntfy_suggest_topic", R"({})"), suggested) << "a refused setup keeps the suggestion";
    EXPECT_EQ(call("ntfy_setup", json::dump(json::Json { { "server", ntfy.base_url() + "/" }, { "topic", topic } })),
        "ok: null");
    EXPECT_EQ(secrets->entries().size(), 1u);
    auto const listed = call("list_connections", R"({})");
    // The topic is absent from the list_connections reply.
    EXPECT_EQ(listed.find(topic), std::string::npos) << listed;

    EXPECT_EQ(call("ntfy_test", R"({})"), "ok: null");
    auto const requests = ntfy.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The test push goes to "/<topic>" with a fixed title and body.
    EXPECT_EQ(requests[0].target, "/" + topic);
    EXPECT_EQ(requests[0].header("Title"), "Welkinor");
    EXPECT_EQ(requests[0].body, "Test: pushes from Welkinor arrive here.");
    // The next answer from the fake server is a 403, which becomes an error naming the status.
    ntfy.script(testing::ScriptedReply { 403, {}, "" });
    EXPECT_EQ(call("ntfy_test", R"({})"), R"(error: "the ntfy server answered HTTP 403")");

    EXPECT_EQ(call("ntfy_disconnect", R"({})"), "ok: null");
    EXPECT_TRUE(secrets->entries().empty());
    // Disconnecting when nothing is set up still answers null.
    EXPECT_EQ(call("ntfy_disconnect", R"({})"), "ok: null");
    EXPECT_EQ(call("ntfy_test", R"({})"), R"(error: "ntfy is not set up.")");
    // The saved topic spent the suggestion: the next one is new, and stays.
    auto const next = call("ntfy_suggest_topic", R"({})");
    EXPECT_TRUE(next.starts_with(R"(ok: "welkinor-)")) << next;
    // A saved topic used up the old suggestion, so a new one is made and then kept.
    EXPECT_NE(next, suggested);
    EXPECT_EQ(call("ntfy_suggest_topic", R"({})"), next);
}

TEST_F(CommandTableTest, TelegramCommandsConnectPairShowAndDisconnectTheBot)
{
    std::string const token = "4242:AAFtableTokenSecret";
    // The missing states are named one at a time: `tg` first, then `nt` once tg is managed.
    EXPECT_EQ(call("phone_status", R"({})"), R"(error: "state not managed for field `tg` on command `phone_status`")");
    testing::FakeTelegramServer telegram(token);
    app.state().manage(std::make_shared<TelegramNotifier>(app.runtime(), data, telegram.base_url()));
    EXPECT_EQ(call("phone_status", R"({})"), R"(error: "state not managed for field `nt` on command `phone_status`")");
    app.state().manage(std::make_shared<NtfyNotifier>(app.runtime(), data));

    // Pairing before any bot is set up is refused with a hint.
    EXPECT_EQ(call("telegram_pair", R"({})"), R"(error: "Add a Telegram bot first.")");
    EXPECT_EQ(call("telegram_setup", R"({})"),
        R"(error: "invalid args `token` for command `telegram_setup`: command telegram_setup missing required key token")");
    // The fake server refuses any token other than the one it was built with.
    EXPECT_EQ(call("telegram_setup", json::dump(json::Json { { "token", "4242:AAFwrong" } })),
        R"(error: "Telegram refused the bot token. Copy it again from @BotFather.")");
    // A successful setup replies with the bot's name from the fake server.
    EXPECT_EQ(call("telegram_setup", json::dump(json::Json { { "token", token } })), R"(ok: "welkinor_test_bot")");
    auto const code = call("telegram_pair", R"({})");
    // Only the pairing code's length is checked, against a six-digit example such as "123456".
    ASSERT_EQ(code.size(), std::string_view(R"(ok: "123456")").size()) << code;
    // substr(4) drops "ok: ", keeping the quoted code for the expected status.
    EXPECT_EQ(call("phone_status", R"({})"),
        R"(ok: {"telegram":{"configured":true,"botName":"welkinor_test_bot","paired":false,"pairingCode":)"
            + code.substr(4)
            + R"(,"lastError":null},"ntfy":{"configured":false,"server":null,"topic":null}})");
    // The token stays in the keychain.
    EXPECT_EQ(call("list_connections", R"({})").find("AAFtable"), std::string::npos);

    // Disconnecting removes the token's keychain entry, and the status returns to unconfigured.
    EXPECT_EQ(call("telegram_disconnect", R"({})"), "ok: null");
    EXPECT_TRUE(secrets->entries().empty());
    EXPECT_EQ(call("phone_status", R"({})"),
        R"(ok: {"telegram":{"configured":false,"botName":null,"paired":false,"pairingCode":null,"lastError":null},)"
        R"("ntfy":{"configured":false,"server":null,"topic":null}})");
}

TEST_F(CommandTableTest, OnlyCommandsThatNeedNoDatabaseRunOnTheCallingThread)
{
    // These commands are expected to run on the calling thread; every other row must not. A new
    // command that runs Now has to be added here.
    std::set<std::string_view> const at_once { "core_info", "ai_presets", "update_status", "update_open",
        "invoices_csv_preview", "ntfy_suggest_topic", "mcp_asks", "mcp_answer",
        "mcp_install_claude" };
    // The whole table is walked, so each command added later is checked too.
    for (auto const& row : command_table()) {
        if (at_once.contains(row.name))
            EXPECT_EQ(row.runs, command::Runs::Now) << row.name;
        else
            EXPECT_NE(row.runs, command::Runs::Now) << row.name;
    }
}

TEST_F(CommandTableTest, InvoiceCsvCommandsReadTheirArgumentsAndReachTheTable)
{
    std::string const file = R"(Number,Email,Amount,Due\n1,a@example.com,10,31-12-2026\n2,b@example.com,oops,\n)";
    auto const preview = call("invoices_csv_preview", R"({"text":")" + file + R"("})");
    EXPECT_NE(preview.find(R"("rows":2)"), std::string::npos) << preview;
    // The problem is reported with its file line (3), not its row index.
    EXPECT_NE(preview.find(R"("problems":[{"line":3,"reason":"'oops' is not an amount"}])"), std::string::npos) << preview;

    // Columns 0 to 3 map to the header's four fields, and "dmy" reads 31-12-2026 as 31 December.
    std::string const mapping = R"({"number":0,"email":1,"amount":2,"due":3,"defaultCurrency":"EUR","dateOrder":"dmy","fullList":true})";
    // Only the good row is added; the bad one is reported with the same reason as in the preview.
    EXPECT_EQ(call("invoices_csv_import", R"({"text":")" + file + R"(","mapping":)" + mapping + "}"),
        R"(ok: {"added":1,"updated":0,"closed":0,"problems":[{"line":3,"reason":"'oops' is not an amount"}]})");
    auto const missing
        = call("invoices_csv_import", R"({"text":")" + file + R"(","mapping":{"defaultCurrency":"EUR","fullList":true}})");
    // A mapping missing dateOrder is refused with a message naming that field.
    EXPECT_NE(missing.find("invalid args `mapping` for command `invoices_csv_import`: missing field `dateOrder`"),
        std::string::npos)
        << missing;
    // The reply counts the invoices cleared: the one imported, then 0 on the repeat.
    EXPECT_EQ(call("invoices_csv_clear", R"({})"), "ok: 1");
    EXPECT_EQ(call("invoices_csv_clear", R"({})"), "ok: 0");
}

}
}
