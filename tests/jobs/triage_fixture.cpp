/*
 * Implements the inbox triage fixture on top of the jobs fixture. start brings up the test IMAP
 * server, adds the person's mailbox and points both AI roles at the fake provider. seed and
 * seed_text put messages in the inbox. run executes the inbox-triage job with a runner built from
 * the given options. The remaining helpers read back a folder, the saved cursor, the run's items
 * and the prompts that were sent. start must come before seed, add_mailbox or folder, because
 * those dereference the server it creates.
 */
#include "triage_fixture.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/text.h"
#include "data/connections.h"
#include "mail/imap_connect.h"
#include "mail/mail_config.h"
#include "support/run_task.h"

namespace welkinor::testing {

namespace {

// Reads a whole fixture file, as bytes, from the fixtures folder. A missing file fails the check
// and yields an empty string.
std::string fixture(std::string const& name)
{
    std::ifstream in(std::string(WELKINOR_TRIAGE_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}

void TriageTest::SetUp()
{
    // The base setup runs first, so approvals and state exist before the notifier and sender are
    // registered on them.
    JobsTest::SetUp();
    register_notifier(*approvals, phone);
    // Approvals of kind "email" go out through the recording sender, so tests can inspect what
    // would have been sent.
    register_sender(*approvals, "email", sender);
}

void TriageTest::start(DovecotOptions options)
{
    dovecot = std::make_unique<DovecotServer>(std::move(options));
    // An empty failure text means the server started. Otherwise the ASSERT leaves start, and
    // mailbox_id stays 0.
    ASSERT_EQ(dovecot->failure(), "");
    mailbox_id = add_mailbox();
    choose_ai();
}

void TriageTest::seed(std::vector<std::string> const& names)
{
    for (auto const& name : names)
        seed_text(fixture(name + ".eml"));
}

// `seeded` counts across calls, so successive messages get 1, 2, 3 and so on, whichever helper
// seeded them.
void TriageTest::seed_text(std::string const& message) { dovecot->seed_inbox(triage_user, message, ++seeded); }

std::int64_t TriageTest::add_mailbox(std::string password)
{
    return add_mailbox_of(triage_user, password, "Alice Archer");
}

std::int64_t TriageTest::add_mailbox_of(
    std::string const& user, std::string const& password, std::optional<std::string> display_name)
{
    // IMAP goes to the server's plain port. SMTP goes to smtp_server, which is port 1 unless a
    // test changes it.
    MailConfig config { "other", user, user, std::move(display_name),
        MailServer { "127.0.0.1", dovecot->plain_port(), Security::Plain },
        smtp_server, MailAuth::Password };
    auto const added = add_connection(*state->data, "mail", user, mail_config_json(config), password);
    EXPECT_FALSE(added.is_error()) << added.error().text;
    // Gives 0 when the connection could not be added.
    return added.is_error() ? 0 : added.value();
}

void TriageTest::choose_ai()
{
    // A custom AI connection whose base URL is the fake provider, with no secret.
    auto const added = add_connection(
        *state->data, "ai", "AI", fmt::format(R"({{"preset":"custom","baseUrl":"{}"}})", provider.base_url()), std::nullopt);
    ASSERT_FALSE(added.is_error()) << added.error().text;
    // Writes the ai.role.fast and ai.role.strong settings. For example, connection id 2 gives
    // {"connectionId":2,"model":"fake-fast"} for the fast role.
    for (char const* role : { "fast", "strong" }) {
        must(fmt::format(R"(INSERT INTO settings(key, value) VALUES ('ai.role.{}', '{{"connectionId":{},"model":"fake-{}"}}'))",
            role, added.value(), role));
    }
}

void TriageTest::answer(std::string text)
{
    // Queues one reply. Each AI call the run makes needs its own answer.
    provider.script(fake_ai::chat_reply(FakeAiWire::OpenAi, { .text = std::move(text) }));
}

RunSummary TriageTest::run(bool dry_run, TriageOptions options)
{
    // Copies the registry's job, so replacing the runner leaves the shared definition untouched.
    auto job = std::make_shared<JobDef>(*state->jobs.at("inbox-triage"));
    job->runner = new_inbox_triage_runner(std::move(options));
    // An absent result means the run did not finish within 60 seconds. The check reports this as
    // "no result".
    auto const summary = run_task(runtime, execute_job_run(runtime, approvals, job, dry_run), std::chrono::seconds(60));
    EXPECT_TRUE(summary && !summary->is_error()) << (summary ? summary->error().text : "no result");
    // On any failure an empty RunSummary comes back, after the check has already failed.
    return summary && !summary->is_error() ? summary->value() : RunSummary {};
}

std::vector<HeldMessage> TriageTest::folder(std::string const& name)
{
    // Opens a session, examines the folder read-only, fetches every message, then logs out. Any
    // error returns before logout.
    auto task = [](Runtime& rt, Mailbox box, std::string folder_name) -> asio::awaitable<MailResult<std::vector<HeldMessage>>> {
        auto opening = open_imap_session(rt, std::move(box));
        auto session = co_await std::move(opening);
        if (session.is_error())
            co_return session.release_error();
        auto examining = session.value()->examine(folder_name);
        auto status = co_await std::move(examining);
        if (status.is_error())
            co_return mail_error_from_imap(status.error());
        std::vector<HeldMessage> held;
        // Fetches only when the folder has messages.
        if (status->exists > 0) {
            // BODY.PEEK reads the Subject header without setting \Seen, so reading a folder does
            // not change it. "1:*" covers every UID.
            auto fetching = session.value()->uid_fetch("1:*", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])");
            auto fetched = co_await std::move(fetching);
            if (fetched.is_error())
                co_return mail_error_from_imap(fetched.error());
            for (auto const& answer : fetched.value()) {
                std::string subject;
                if (!answer.sections.empty()) {
                    // The section holds the header line, for example "Subject: Lunch\r\n". Cutting
                    // at the first colon and trimming gives "Lunch". Text with no colon is kept
                    // whole and trimmed.
                    subject = answer.sections.front().bytes;
                    auto const colon = subject.find(':');
                    subject = colon == std::string::npos ? subject : subject.substr(colon + 1);
                    subject = std::string(welkinor::text::trim(subject));
                }
                // A message without a UID is recorded with UID 0.
                held.push_back(HeldMessage { answer.uid.value_or(0), answer.flags, subject });
            }
        }
        auto leaving = session.value()->logout();
        (void)co_await std::move(leaving);
        co_return held;
    };
    // Mailbox id 0 with SMTP at port 1: this read never sends, so no real sending server is
    // needed.
    Mailbox box { 0,
        MailConfig { "other", triage_user, triage_user, std::nullopt,
            MailServer { "127.0.0.1", dovecot->plain_port(), Security::Plain },
            MailServer { "127.0.0.1", 1, Security::Plain }, MailAuth::Password },
        triage_password, {} };
    auto const held = run_task(runtime, task(runtime, std::move(box), name), std::chrono::seconds(20));
    EXPECT_TRUE(held && !held->is_error()) << (held ? mail_error_display(held->error()) : "no result");
    return held && !held->is_error() ? held->value() : std::vector<HeldMessage> {};
}

std::uint32_t TriageTest::inbox_uid_validity()
{
    // Reads the cursor that the triage job saved in its state_json. An unparsable state gives 0.
    auto const saved = json::parse(text("SELECT state_json FROM jobs WHERE id = 'inbox-triage'").value_or("{}"));
    return saved.is_error() ? 0 : saved.value()["cursor"].value("uidValidity", 0u);
}

std::vector<json::Json> TriageTest::mail_items(std::int64_t run_id)
{
    std::vector<json::Json> items;
    auto const read = state->data->db.with([&](Database& db) -> Result<void> {
        // A NULL ref becomes "-", so every item carries a ref.
        auto statement = TRY(db.prepare("SELECT IFNULL(ref, '-'), data_json FROM items WHERE run_id = ?1 AND kind = 'mail' ORDER BY id"));
        TRY(statement.bind_all(run_id));
        while (TRY(statement.step()) == StepResult::Row) {
            auto item = json::parse(TRY(statement.text(1)));
            // The first item whose data does not parse ends the read, and its error fails the
            // check.
            if (item.is_error())
                return item.error();
            // The row's ref is copied into the item, so tests see it next to the data.
            item.value()["ref"] = TRY(statement.text(0));
            items.push_back(item.release_value());
        }
        return {};
    });
    EXPECT_FALSE(read.is_error()) << read.error().text;
    return items;
}

std::optional<std::string> TriageTest::digest_item(std::int64_t run_id)
{
    auto const data = text(fmt::format("SELECT data_json FROM items WHERE run_id = {} AND kind = 'digest'", run_id));
    // Both a failed read and the helper's "<no row>" answer mean the run has no digest.
    if (!data || *data == "<no row>")
        return std::nullopt;
    auto const parsed = json::parse(*data);
    // The digest's "text" field, or "" when the item has none.
    return parsed.is_error() ? std::nullopt : std::optional<std::string>(parsed.value().value("text", ""));
}

std::vector<std::string> TriageTest::prompts()
{
    std::vector<std::string> texts;
    for (auto const& request : provider.requests()) {
        // Only POST requests carry chat bodies; other requests are skipped.
        if (request.method != "POST")
            continue;
        auto const body = json::parse(request.body);
        if (!body.is_error())
            texts.push_back(json::dump(body.value()["messages"]));
    }
    return texts;
}

}
