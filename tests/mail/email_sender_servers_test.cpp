// Approving an email end to end: the approvals_decide command through the program's own command
// dispatch and state objects (the email sender registered as at start), against a real aiosmtpd
// and a real Dovecot on 127.0.0.1, both trusted through their test CAs.

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "app/dispatch.h"
#include "app/fake_application.h"
#include "app/state_objects.h"
#include "email_sender_rows.h"
#include "data/connections.h"
#include "data/settings.h"
#include "jobs/invoice_chasing/invoice_chasing.h"
#include "jobs/job_runs.h"
#include "mail/email_sender.h"
#include "mail/imap_connect.h"
#include "mail/imap_test_run.h"
#include "mail/mail_trust.h"
#include "mail/owed_sent_copies.h"
#include "mail_data_fixture.h"
#include "platform/secret_store_memory.h"
#include "support/aiosmtpd_server.h"
#include "support/dovecot_server.h"
#include "support/fake_ai_provider.h"
#include "support/fake_imap_server.h"
#include "support/files.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::AiosmtpdOptions;
using testing::AiosmtpdServer;
using testing::DovecotOptions;
using testing::DovecotServer;

constexpr std::string_view user = AiosmtpdServer::user;
constexpr std::string_view password = AiosmtpdServer::password;

// Files the message it is given into the Sent folder of the Dovecot user, as a provider's SMTP
// server does: arguments port, user, password, CA file, then the message file.
constexpr char const* file_into_sent = R"(
import imaplib, ssl, sys
port, user, password, ca, path = sys.argv[1:6]
imap = imaplib.IMAP4_SSL('localhost', int(port), ssl_context=ssl.create_default_context(cafile=ca))
imap.login(user, password)
with open(path, 'rb') as message:
    imap.append('Sent', None, None, message.read())
imap.logout()
)";

struct SentCopy {
    std::vector<std::string> flags;
    std::string header;
};

std::string header_value(std::string const& message, std::string const& name)
{
    std::smatch match;
    if (!std::regex_search(message, match, std::regex("(^|\r\n)" + name + ": ([^\r\n]*)\r\n", std::regex::icase)))
        return "(none)";
    return match[2];
}

class EmailSendingTest : public testing::TempDirTest {
protected:
    enum class ServerFilesCopy : unsigned char { No, Yes };

    void start(ServerFilesCopy server_files = ServerFilesCopy::No, std::string stored_password = std::string(password))
    {
        DovecotOptions options = dovecot_options;
        options.users = { { std::string(user), std::string(password) } };
        dovecot = std::make_unique<DovecotServer>(std::move(options));
        ASSERT_EQ(dovecot->failure(), "");
        ASSERT_TRUE(certificates.made());
        anchors = temp / "anchors.pem";
        std::ofstream(anchors) << testing::read_file_bytes(dovecot->ca()) << testing::read_file_bytes(certificates.ca());

        AiosmtpdOptions smtp_options;
        if (server_files == ServerFilesCopy::Yes)
            smtp_options.on_message = { "/usr/bin/python3", "-c", file_into_sent, std::to_string(dovecot->tls_port()),
                std::string(user), std::string(password), anchors.string() };
        smtp = std::make_unique<AiosmtpdServer>(certificates, smtp_options);

        // As the test host does: the trust anchors are handed over before the state objects.
        app.state().manage(std::make_shared<MailTrust>(MailTrust { MailTlsOptions { anchors } }));
        auto built = build_state_objects(app, temp / "data", std::make_shared<MemorySecretStore>(),
            LinkOpener([](std::string const&) -> Result<void> { return ok(); }));
        ASSERT_FALSE(built.is_error()) << built.error().text;
        data = built.value().data;
        // The start registered the email sender; the same sender takes its place here with a short
        // pause between the two looks for the server's own copy (`recheck_delay`).
        approvals = built.value().approvals;
        scheduler = built.value().scheduler;
        ASSERT_NE(dynamic_cast<EmailSender*>(find_sender(*approvals, "email").get()), nullptr);
        EmailSendOptions sending(copy_queue);
        sending.tls.extra_trust_anchors = anchors;
        sending.recheck_delay = recheck_delay;
        sending.after_finishing = [this](std::int64_t) { ++finished_sends; };
        register_sender(*approvals, "email", std::make_shared<EmailSender>(app.runtime(), data, sending));

        auto const added = add_connection(*data, "mail", user, mail_config_json(config()), stored_password);
        ASSERT_FALSE(added.is_error()) << added.error().text;
        mailbox_id = added.value();
    }

    MailConfig config() const
    {
        return MailConfig { "other", std::string(user), std::string(user), "Robin Ash",
            MailServer { "localhost", dovecot->tls_port(), Security::Tls },
            MailServer { "localhost", smtp->tls_port(), Security::Tls }, MailAuth::Password };
    }

    // A pending reply to <orig@example.com> in a thread that began with <first@example.com>.
    void seed_reply()
    {
        auto const meta = fmt::format(
            R"({{"connectionId":{},"inReplyTo":"orig@example.com","references":["<first@example.com>"]}})", mailbox_id);
        auto const seeded = data->db.with([&](Database& db) {
            return db.execute("INSERT INTO approvals(job_id, kind, to_addr, subject, body, meta_json) "
                              "VALUES ('inbox-triage', 'email', ' sam@example.com ', ?1, ?2, ?3)",
                "Lunch\r\non  Friday", "Noon works.\rSee you\nthere.\r\n", meta);
        });
        ASSERT_FALSE(seeded.is_error()) << seeded.error().text;
    }

    // A pending email of the triage job with the meta given, made at `created_at` when set.
    std::int64_t seed_draft(std::string const& meta, std::optional<std::string> const& created_at = std::nullopt)
    {
        auto const seeded = data->db.with([&](Database& db) -> Result<std::int64_t> {
            TRY(db.execute("INSERT INTO approvals(job_id, kind, to_addr, subject, body, meta_json, created_at) "
                           "VALUES ('inbox-triage', 'email', 'sam@example.com', 'Lunch', 'Noon works.', ?1, "
                           "COALESCE(?2, strftime('%Y-%m-%dT%H:%M:%fZ','now')))",
                meta, created_at));
            return db.last_insert_rowid();
        });
        EXPECT_FALSE(seeded.is_error()) << seeded.error().text;
        return seeded.is_error() ? 0 : seeded.value();
    }

    // The command's one reply.
    Reply call(std::string const& command, std::string const& arguments)
    {
        testing::ReplyRecorder recorder;
        EXPECT_TRUE(invoke_handler(app, testing::make_invocation(command, arguments, recorder)));
        EXPECT_TRUE(testing::wait_until([&] { return !recorder.replies().empty(); }, 60s));
        auto replies = recorder.replies();
        return replies.empty() ? Reply { ReplyKind::Failure, "no reply" } : replies.front();
    }

    Reply approve(std::int64_t id) { return call("approvals_decide", fmt::format(R"({{"id":{},"action":"approve"}})", id)); }

    // Removes the mailbox the way the mail card does.
    void remove_mailbox(std::int64_t id)
    {
        auto const removed = call("delete_connection", fmt::format(R"({{"id":{}}})", id));
        ASSERT_EQ(removed.kind, ReplyKind::Success) << json::dump(removed.value);
    }

    // office@example.test on the same servers, under the same sign-in.
    std::int64_t add_office_mailbox()
    {
        auto office = config();
        office.email = "office@example.test";
        office.display_name = "Office";
        auto const added = add_connection(*data, "mail", "office", mail_config_json(office), password);
        EXPECT_FALSE(added.is_error()) << added.error().text;
        return added.is_error() ? 0 : added.value();
    }

    // An AI connection for the strong role, and one overdue invoice of jane@example.com.
    void seed_chasing(testing::FakeAiProvider const& provider, std::string const& number)
    {
        auto const ai = add_connection(
            *data, "ai", "AI", fmt::format(R"({{"preset":"custom","baseUrl":"{}"}})", provider.base_url()), std::nullopt);
        ASSERT_FALSE(ai.is_error());
        ASSERT_FALSE(save_setting(*data, "ai.role.strong", fmt::format(R"({{"connectionId":{},"model":"m"}})", ai.value()))
                         .is_error());
        auto const seeded = data->db.with([&](Database& db) {
            return db.execute("INSERT INTO invoices(source, number, customer_name, email, amount_minor, currency, due_date) "
                              "VALUES ('csv', ?1, ?2, 'jane@example.com', 4250, 'EUR', '2026-12-01')",
                number, "Jane\r\nX-Evil: 1 Doe");
        });
        ASSERT_FALSE(seeded.is_error()) << seeded.error().text;
    }

    // One run of the invoice-chasing job on 2026-12-14: its summary, and its error after " / " when it has one.
    std::string run_chasing()
    {
        auto job = std::make_shared<JobDef>(*scheduler->jobs.at("invoice-chasing"));
        job->runner = new_invoice_chasing_runner({ std::make_shared<time::FixedClock>(time::Instant(date::sys_days(
                                                       date::year { 2026 } / 12 / 14))),
            date::locate_zone("UTC") });
        auto const run = testing::run_task(app.runtime(), execute_job_run(app.runtime(), approvals, job, false), 30s);
        if (!run || run->is_error())
            return "the run did not finish";
        auto const& summary = run->value();
        return summary.summary.value_or("-") + (summary.error ? " / " + *summary.error : "");
    }

    std::vector<std::string> rows(std::string_view sql) { return testing::first_column(*data, sql); }

    // Approves `id`, which is sent at once, and waits until its Sent copy is dealt with.
    void approve_and_wait_for_the_send(std::int64_t id)
    {
        auto const reply = approve(id);
        ASSERT_EQ(reply.kind, ReplyKind::Success) << json::dump(reply.value);
        EXPECT_EQ(reply.value["status"], "sent");
        ASSERT_TRUE(testing::wait_until([&] { return finished_sends.load() == 1; }, 30s));
    }

    // Approves `id`, which goes out as the only mail, from office@.
    void approve_the_one_mail_from_office(std::int64_t id)
    {
        auto const reply = approve(id);
        ASSERT_EQ(reply.kind, ReplyKind::Success) << json::dump(reply.value);
        ASSERT_TRUE(testing::wait_until([&] { return finished_sends.load() == 1; }, 30s));
        ASSERT_EQ(smtp->messages().size(), 1u);
        EXPECT_EQ(header_value(smtp->messages()[0].bytes, "From"), "Office <office@example.test>");
    }

    // The IMAP server goes before the send: the mail goes out, its copy cannot be filed.
    void send_while_imap_is_down()
    {
        seed_reply();
        dovecot.reset();
        auto const reply = approve(1);
        ASSERT_EQ(reply.kind, ReplyKind::Success) << json::dump(reply.value);
        ASSERT_TRUE(testing::wait_until([&] { return finished_sends.load() == 1; }, 30s));
        ASSERT_EQ(smtp->messages().size(), 1u);
    }

    // A new Dovecot (the old one's mail is gone with it), trusted as the first was.
    void start_another_dovecot()
    {
        DovecotOptions options;
        options.users = { { std::string(user), std::string(password) } };
        dovecot = std::make_unique<DovecotServer>(std::move(options));
        ASSERT_EQ(dovecot->failure(), "");
        std::ofstream(anchors) << testing::read_file_bytes(dovecot->ca()) << testing::read_file_bytes(certificates.ca());
    }

    // What the next start does with the copies still owed, with a short pause between the looks.
    void file_owed_copies_as_at_start()
    {
        EmailSendOptions sending(copy_queue);
        sending.tls.extra_trust_anchors = anchors;
        sending.recheck_delay = 100ms;
        EXPECT_TRUE(testing::finish(app.runtime(), testing::ended(file_copies_owed_from_before(app.runtime(), data, sending)), 30s));
    }

    std::vector<SentCopy> sent_folder(std::string const& name = "Sent")
    {
        ImapConnectOptions connect;
        connect.tls.extra_trust_anchors = anchors;
        auto session = testing::finish(
            app.runtime(), open_imap_session(app.runtime(), Mailbox { 0, config(), std::string(password), {} }, connect));
        EXPECT_FALSE(session.is_error());
        if (session.is_error())
            return {};
        EXPECT_FALSE(testing::finish(app.runtime(), session.value()->examine(name)).is_error());
        auto fetched = testing::finish(
            app.runtime(), session.value()->uid_fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])"));
        if (fetched.is_error())
            return {}; // an empty folder has no message 1
        std::vector<SentCopy> copies;
        for (auto const& fetch : fetched.value()) {
            auto const* header = fetch.sections.empty() ? nullptr : &fetch.sections.front().bytes;
            copies.push_back({ fetch.flags, header ? *header : "" });
        }
        return copies;
    }

    // The IMAP server's setup; its user is always the SMTP server's.
    DovecotOptions dovecot_options;
    std::chrono::milliseconds recheck_delay = 100ms;
    testing::FakeApplication app;
    testing::TestCertificates certificates;
    std::unique_ptr<DovecotServer> dovecot;
    std::unique_ptr<AiosmtpdServer> smtp;
    std::filesystem::path anchors;
    std::shared_ptr<DataState> data;
    std::shared_ptr<ApprovalsState> approvals;
    std::shared_ptr<SchedulerState> scheduler;
    std::int64_t mailbox_id { 0 };
    // The queue of the sender registered here and of the filing as at start, shared as the
    // program shares its own.
    std::shared_ptr<SentCopyQueue> copy_queue = std::make_shared<SentCopyQueue>();
    // Sends whose filing of the Sent copy has ended; it runs after the command's answer.
    std::atomic<int> finished_sends { 0 };
};

// Every CR starts a CR LF pair and every LF ends one.
bool only_crlf_line_ends(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n'))
            return false;
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'))
            return false;
    }
    return true;
}

TEST_F(EmailSendingTest, ApprovingSendsOneThreadedMessageFilesOneSeenCopyAndRecordsTheSend)
{
    ASSERT_NO_FATAL_FAILURE(start());
    seed_reply();

    ASSERT_NO_FATAL_FAILURE(approve_and_wait_for_the_send(1));

    auto const messages = smtp->messages();
    ASSERT_EQ(messages.size(), 1u);
    auto const& delivered = messages.front();
    EXPECT_EQ(delivered.from, user);
    EXPECT_EQ(delivered.to, std::vector<std::string> { "sam@example.com" });
    EXPECT_TRUE(only_crlf_line_ends(delivered.bytes)) << delivered.bytes;
    EXPECT_EQ(header_value(delivered.bytes, "From"), "Robin Ash <robin@example.test>");
    EXPECT_EQ(header_value(delivered.bytes, "To"), "sam@example.com");
    EXPECT_EQ(header_value(delivered.bytes, "Subject"), "Re: Lunch on Friday");
    EXPECT_EQ(header_value(delivered.bytes, "In-Reply-To"), "<orig@example.com>");
    EXPECT_EQ(header_value(delivered.bytes, "References"), "<first@example.com> <orig@example.com>");
    auto const message_id = header_value(delivered.bytes, "Message-ID");
    EXPECT_TRUE(std::regex_match(message_id, std::regex("<[0-9a-f]{24}\\.welkinor@example\\.test>"))) << message_id;

    EXPECT_EQ(rows("SELECT approval_id || ' ' || to_addr || ' ' || message_id FROM sent"),
        std::vector<std::string> { "1  sam@example.com  " + message_id });
    EXPECT_EQ(rows("SELECT status || ' ' || decided_via || ' ' || COALESCE(error, '-') FROM approvals"),
        std::vector<std::string> { "sent app -" });

    auto const copies = sent_folder();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(std::find(copies[0].flags.begin(), copies[0].flags.end(), "\\Seen"), copies[0].flags.end());
    EXPECT_EQ(header_value(copies[0].header, "Message-ID"), message_id);
    EXPECT_EQ(rows("SELECT message FROM log"), std::vector<std::string> {});
}

TEST_F(EmailSendingTest, WhereFoldersLiveUnderInboxTheFirstSendMakesInboxSentAndTheCardSaysSent)
{
    dovecot_options.separator = DovecotOptions::Separator::Dot;
    dovecot_options.prefix = "INBOX.";
    dovecot_options.sent_folder = DovecotOptions::SentFolder::Missing;
    ASSERT_NO_FATAL_FAILURE(start());
    seed_reply();

    ASSERT_NO_FATAL_FAILURE(approve_and_wait_for_the_send(1));
    auto const message_id = header_value(smtp->messages().at(0).bytes, "Message-ID");
    auto const copies = sent_folder("INBOX.Sent");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(header_value(copies[0].header, "Message-ID"), message_id);
    EXPECT_EQ(rows("SELECT message FROM log"), std::vector<std::string> {});

    // The mailbox test names the folder in the server's spelling, and as the person knows it.
    testing::ReplyRecorder recorder;
    ASSERT_TRUE(invoke_handler(app, testing::make_invocation("mail_test", fmt::format(R"({{"id":{}}})", mailbox_id), recorder)));
    ASSERT_TRUE(testing::wait_until([&] { return !recorder.replies().empty(); }, 60s));
    auto const tested = recorder.replies().front();
    ASSERT_EQ(tested.kind, ReplyKind::Success) << json::dump(tested.value);
    EXPECT_EQ(tested.value["sentFolder"], "INBOX.Sent");
    EXPECT_EQ(tested.value["sentFolderLabel"], "Sent");
}

TEST_F(EmailSendingTest, AnApprovedPaymentReminderGoesOutAsANewMessageFromTheJobsMailbox)
{
    ASSERT_NO_FATAL_FAILURE(start());
    testing::FakeAiProvider provider;
    // Line breaks in the number and the name never reach a header of their own.
    ASSERT_NO_FATAL_FAILURE(seed_chasing(provider, "F-12\r\nBcc: eve@example.com"));
    provider.script(testing::fake_ai::chat_reply(testing::FakeAiWire::OpenAi,
        { .text = "Hi Jane,\n\nInvoice [INVOICE] for [AMOUNT] is still open.\n\nBest regards,\nRobin" }));
    ASSERT_EQ(run_chasing(), "1 overdue, 1 reminder drafted");

    ASSERT_NO_FATAL_FAILURE(approve_and_wait_for_the_send(1));
    auto const messages = smtp->messages();
    ASSERT_EQ(messages.size(), 1u);
    auto const& delivered = messages.front();
    EXPECT_EQ(delivered.from, user);
    EXPECT_EQ(delivered.to, std::vector<std::string> { "jane@example.com" });
    EXPECT_EQ(header_value(delivered.bytes, "From"), "Robin Ash <robin@example.test>");
    EXPECT_EQ(header_value(delivered.bytes, "Subject"), "Reminder: invoice F-12 Bcc: eve@example.com");
    // The number also stands in the body, where its line break may stay.
    auto const head = delivered.bytes.substr(0, delivered.bytes.find("\r\n\r\n") + 2);
    EXPECT_EQ(header_value(head, "Bcc"), "(none)");
    EXPECT_EQ(header_value(head, "X-Evil"), "(none)");
    EXPECT_EQ(header_value(delivered.bytes, "In-Reply-To"), "(none)");
    EXPECT_EQ(header_value(delivered.bytes, "References"), "(none)");
    EXPECT_NE(delivered.bytes.find("for =E2=82=AC42.50 is still open."), std::string::npos) << delivered.bytes;
    EXPECT_EQ(rows("SELECT stage_key FROM sent"),
        std::vector<std::string> { "invoice:csv:F-12\r\nBcc: eve@example.com:stage:1" });
}

TEST_F(EmailSendingTest, AServerThatFilesItsOwnCopyGetsNoSecondOne)
{
    ASSERT_NO_FATAL_FAILURE(start(ServerFilesCopy::Yes));
    seed_reply();

    auto const reply = approve(1);
    ASSERT_EQ(reply.kind, ReplyKind::Success) << json::dump(reply.value);
    ASSERT_TRUE(testing::wait_until([&] { return finished_sends.load() == 1; }, 30s));
    auto const messages = smtp->messages();
    ASSERT_EQ(messages.size(), 1u);

    auto const copies = sent_folder();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(header_value(copies[0].header, "Message-ID"), header_value(messages[0].bytes, "Message-ID"));
    // The server's copy, not ours: the hook filed it without flags.
    EXPECT_EQ(std::find(copies[0].flags.begin(), copies[0].flags.end(), "\\Seen"), copies[0].flags.end());
    EXPECT_EQ(rows("SELECT message FROM log"), std::vector<std::string> {});
}

TEST_F(EmailSendingTest, AnImapServerGoneAfterTheSendLeavesTheApprovalSentWithOneWarning)
{
    ASSERT_NO_FATAL_FAILURE(start());
    seed_reply();
    auto const imap_port = dovecot->tls_port();
    dovecot.reset();

    auto const reply = approve(1);
    ASSERT_EQ(reply.kind, ReplyKind::Success) << json::dump(reply.value);
    ASSERT_TRUE(testing::wait_until([&] { return finished_sends.load() == 1; }, 30s));
    EXPECT_EQ(smtp->messages().size(), 1u);
    EXPECT_EQ(rows("SELECT status FROM approvals"), std::vector<std::string> { "sent" });
    EXPECT_EQ(rows("SELECT CAST(count(*) AS TEXT) FROM sent"), std::vector<std::string> { "1" });

    auto const warnings = rows("SELECT level || ' ' || source || ' ' || message FROM log");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind(fmt::format("warn mail #1: sent, but no copy was put in Sent: Could not reach the mail "
                                            "server (IMAP server localhost:{}: ",
                                    imap_port),
                  0),
        0u)
        << warnings[0];
}

TEST_F(EmailSendingTest, ASignInRefusedBySmtpPutsTheApprovalBackWithTheSignInText)
{
    ASSERT_NO_FATAL_FAILURE(start(ServerFilesCopy::No, "not-the-password"));
    seed_reply();

    auto const reply = approve(1);
    // The server that refused is named, as when the mailbox was added.
    auto const refused = fmt::format("The mail server refused the sign-in. Check the address and the app password. "
                                     "(SMTP server localhost:{}: permanent error (535): ",
        smtp->tls_port());
    ASSERT_EQ(reply.kind, ReplyKind::Failure);
    auto const text = reply.value.get<std::string>();
    EXPECT_EQ(text.rfind(refused, 0), 0u) << text;
    EXPECT_TRUE(smtp->messages().empty());
    EXPECT_TRUE(sent_folder().empty());
    EXPECT_EQ(finished_sends.load(), 0);
    auto const stored = rows("SELECT status || ' ' || COALESCE(decided_via, '-') || ' ' || error FROM approvals");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].rfind("pending - " + refused, 0), 0u) << stored[0];
    EXPECT_EQ(rows("SELECT CAST(count(*) AS TEXT) FROM sent"), std::vector<std::string> { "0" });
}

// Connection ids are given out again: once robin@ is removed, office@ takes its id, and nothing
// written for robin@ may go out from office@.
TEST_F(EmailSendingTest, DraftsOfARemovedMailboxNeverGoOutFromTheMailboxThatTookItsId)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // #1 as stored before the creation time was kept: robin@'s id alone. #2 for no mailbox in particular.
    seed_reply();
    seed_draft("{}");
    ASSERT_NO_FATAL_FAILURE(remove_mailbox(mailbox_id));
    std::string const removed(mailbox_removed_text);
    EXPECT_EQ(rows("SELECT id || ' ' || status || ' ' || COALESCE(error, '-') FROM approvals ORDER BY id"),
        (std::vector<std::string> { "1 expired " + removed, "2 pending -" }));

    auto const office = add_office_mailbox();
    ASSERT_EQ(office, mailbox_id);
    auto const office_created = rows("SELECT created_at FROM connections WHERE kind = 'mail'").at(0);
    // #3 as an older version left it: written for robin@, removed back then without retiring it.
    auto const left_behind = seed_draft(fmt::format(R"({{"connectionId":{}}})", office), "2026-01-01T00:00:00.000Z");
    // #4 as jobs store it now, for office@.
    auto const for_office = seed_draft(
        fmt::format(R"({{"connectionId":{},"connectionCreatedAt":"{}"}})", office, office_created));

    // The card says where each one goes out from.
    auto const listed = call("approvals_list", R"({"status":"pending","job":null})");
    ASSERT_EQ(listed.kind, ReplyKind::Success);
    std::vector<std::string> from;
    for (auto const& entry : listed.value)
        from.push_back(fmt::format("{} {}", entry["id"].get<std::int64_t>(),
            entry["sendsFrom"].is_null() ? "-" : entry["sendsFrom"].get<std::string>()));
    EXPECT_EQ(from, (std::vector<std::string> { "4 office@example.test", "3 -", "2 office@example.test" }));

    for (auto const id : { std::int64_t { 1 }, left_behind }) {
        auto const refused = approve(id);
        ASSERT_EQ(refused.kind, ReplyKind::Failure) << id;
        EXPECT_EQ(refused.value, removed) << id;
    }
    EXPECT_TRUE(smtp->messages().empty());
    EXPECT_EQ(rows("SELECT id || ' ' || status || ' ' || COALESCE(error, '-') FROM approvals WHERE id IN (1, 3) ORDER BY id"),
        (std::vector<std::string> { "1 expired " + removed, "3 pending " + removed }));

    ASSERT_NO_FATAL_FAILURE(approve_the_one_mail_from_office(for_office));
}

// A reminder retired with its mailbox never went out: once a mailbox is connected again, the
// stage drafts it again, from that mailbox.
TEST_F(EmailSendingTest, AReminderRetiredWithItsMailboxIsDraftedAgainFromTheNextMailbox)
{
    ASSERT_NO_FATAL_FAILURE(start());
    testing::FakeAiProvider provider;
    ASSERT_NO_FATAL_FAILURE(seed_chasing(provider, "F-12"));
    for (int i = 0; i < 2; ++i)
        provider.script(testing::fake_ai::chat_reply(testing::FakeAiWire::OpenAi,
            { .text = "Hi Jane,\n\nInvoice [INVOICE] for [AMOUNT] is still open.\n\nBest regards,\nRobin" }));
    ASSERT_EQ(run_chasing(), "1 overdue, 1 reminder drafted");

    ASSERT_NO_FATAL_FAILURE(remove_mailbox(mailbox_id));
    ASSERT_NE(add_office_mailbox(), 0);
    ASSERT_EQ(run_chasing(), "1 overdue, 1 reminder drafted");
    EXPECT_EQ(rows("SELECT id || ' ' || status FROM approvals ORDER BY id"), (std::vector<std::string> { "1 expired", "2 pending" }));

    ASSERT_NO_FATAL_FAILURE(approve_the_one_mail_from_office(2));
}

// "Approve all" of more replies than the server lets one user hold sessions: the copies are filed
// by one session at a time, each held through its pause, so every copy is filed once and the
// mailbox can be signed in to at once, while they are being filed.
TEST_F(EmailSendingTest, ApprovingMoreRepliesAtOnceThanTheServerTakesSessionsFilesEveryCopyOnce)
{
    dovecot_options.connections_per_user = 3;
    // Long enough for all the sends to go out while the first copy's session waits.
    recheck_delay = 1s;
    ASSERT_NO_FATAL_FAILURE(start());
    auto ids = json::OrderedJson::array();
    for (int i = 0; i < 8; ++i)
        ids.push_back(seed_draft(fmt::format(R"({{"connectionId":{}}})", mailbox_id)));

    auto const approved = call("approvals_approve_many", json::dump(json::OrderedJson { { "ids", ids } }));
    ASSERT_EQ(approved.kind, ReplyKind::Success) << json::dump(approved.value);
    for (auto const& answer : approved.value)
        EXPECT_TRUE(answer[1].is_null()) << json::dump(answer);
    auto const tested = call("mail_test", fmt::format(R"({{"id":{}}})", mailbox_id));
    EXPECT_EQ(tested.kind, ReplyKind::Success) << json::dump(tested.value);

    ASSERT_TRUE(testing::wait_until([&] { return finished_sends.load() == 8; }, 60s));
    std::map<std::string, int> filed;
    for (auto const& copy : sent_folder())
        ++filed[header_value(copy.header, "Message-ID")];
    std::map<std::string, int> once_each;
    for (auto const& message : smtp->messages())
        once_each[header_value(message.bytes, "Message-ID")] = 1;
    EXPECT_EQ(once_each.size(), 8u);
    EXPECT_EQ(filed, once_each);
    EXPECT_EQ(rows("SELECT message FROM log"), std::vector<std::string> {});
    EXPECT_EQ(rows("SELECT CAST(count(*) AS TEXT) FROM sent WHERE copy_owed IS NOT NULL"), std::vector<std::string> { "0" });
}

// A server whose sessions for the user are all taken refuses the next sign-in; the person reads
// that the server is busy, in the server's words, not that the password may be wrong.
TEST_F(EmailSendingTest, ASignInPastTheServersLimitOfSessionsIsToldAsABusyServer)
{
    dovecot_options.connections_per_user = 2;
    ASSERT_NO_FATAL_FAILURE(start());
    ImapConnectOptions connect;
    connect.tls.extra_trust_anchors = anchors;
    std::vector<ImapSessionPtr> held;
    for (int i = 0; i < 2; ++i) {
        auto opened = testing::finish(
            app.runtime(), open_imap_session(app.runtime(), Mailbox { 0, config(), std::string(password), {} }, connect));
        ASSERT_FALSE(opened.is_error()) << mail_error_display(opened.error());
        held.push_back(opened.release_value());
    }

    auto const tested = call("mail_test", fmt::format(R"({{"id":{}}})", mailbox_id));
    ASSERT_EQ(tested.kind, ReplyKind::Failure);
    auto const busy = fmt::format("The mail server is busy (too many connections at once). Try again in a few minutes. "
                                  "(IMAP server localhost:{}: Maximum number of connections",
        dovecot->tls_port());
    EXPECT_EQ(tested.value.get<std::string>().rfind(busy, 0), 0u) << json::dump(tested.value);
}

// The copy a send owes is recorded with the send and kept while it cannot be filed; the next
// start files it once, and nothing is owed after that.
TEST_F(EmailSendingTest, ACopyThatCouldNotBeFiledStaysOwedAndTheNextStartFilesItOnce)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(send_while_imap_is_down());
    auto const delivered = smtp->messages().front().bytes;
    EXPECT_EQ(rows("SELECT copy_owed FROM sent"), std::vector<std::string> { delivered });
    EXPECT_EQ(rows("SELECT CAST(count(*) AS TEXT) FROM log WHERE message LIKE '#1: sent, but no copy was put in Sent: %'"),
        std::vector<std::string> { "1" });

    ASSERT_NO_FATAL_FAILURE(start_another_dovecot());
    auto const moved = data->db.with([&](Database& db) {
        return db.execute("UPDATE connections SET config_json = ?1 WHERE id = ?2", mail_config_json(config()), mailbox_id);
    });
    ASSERT_FALSE(moved.is_error()) << moved.error().text;
    file_owed_copies_as_at_start();
    auto const copies = sent_folder();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(header_value(copies[0].header, "Message-ID"), header_value(delivered, "Message-ID"));
    EXPECT_EQ(rows("SELECT CAST(count(*) AS TEXT) FROM sent WHERE copy_owed IS NOT NULL"), std::vector<std::string> { "0" });

    file_owed_copies_as_at_start();
    EXPECT_EQ(sent_folder().size(), 1u);
}

// A stop between the APPEND and the clearing of the mark leaves a copy owed that is already
// filed: the look by its Message-ID finds it, and no second one is filed.
TEST_F(EmailSendingTest, AnOwedCopyTheSentFolderAlreadyHasIsNotFiledAgain)
{
    ASSERT_NO_FATAL_FAILURE(start());
    seed_reply();
    ASSERT_EQ(approve(1).kind, ReplyKind::Success);
    ASSERT_TRUE(testing::wait_until([&] { return finished_sends.load() == 1; }, 30s));
    ASSERT_EQ(sent_folder().size(), 1u);
    EXPECT_EQ(rows("SELECT CAST(count(*) AS TEXT) FROM sent WHERE copy_owed IS NOT NULL"), std::vector<std::string> { "0" });

    auto const owed = data->db.with([&](Database& db) {
        return db.execute("UPDATE sent SET copy_owed = ?1", smtp->messages().front().bytes);
    });
    ASSERT_FALSE(owed.is_error()) << owed.error().text;
    file_owed_copies_as_at_start();
    EXPECT_EQ(sent_folder().size(), 1u);
    EXPECT_EQ(rows("SELECT CAST(count(*) AS TEXT) FROM sent WHERE copy_owed IS NOT NULL"), std::vector<std::string> { "0" });
    EXPECT_EQ(rows("SELECT message FROM log"), std::vector<std::string> {});
}

// The mailbox the mail went out from was removed and another one took its id: the copy goes to
// no other mailbox, and the mark is given up with a warning.
TEST_F(EmailSendingTest, AnOwedCopyWhoseMailboxWasRemovedGoesNowhereElse)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(send_while_imap_is_down());
    ASSERT_NO_FATAL_FAILURE(start_another_dovecot());
    auto const removed
        = data->db.with([&](Database& db) { return db.execute("DELETE FROM connections WHERE id = ?1", mailbox_id); });
    ASSERT_FALSE(removed.is_error()) << removed.error().text;
    auto const added = add_connection(*data, "mail", user, mail_config_json(config()), std::string(password));
    ASSERT_FALSE(added.is_error()) << added.error().text;
    ASSERT_EQ(added.value(), mailbox_id);

    file_owed_copies_as_at_start();
    EXPECT_TRUE(sent_folder().empty());
    EXPECT_EQ(rows("SELECT CAST(count(*) AS TEXT) FROM sent WHERE copy_owed IS NOT NULL"), std::vector<std::string> { "0" });
    EXPECT_EQ(rows("SELECT message FROM log ORDER BY rowid DESC LIMIT 1"),
        std::vector<std::string> { "#1: sent, but no copy was put in Sent: the mailbox it was sent from is no longer connected." });
}


// After a real SMTP send, an IMAP peer that stalls: the send still answers its Message-ID, at the
// filing limit or the LOGOUT limit, never at the session's own minute.
class EmailFilingLimitsTest : public testing::MailDataTest {
protected:
    void SetUp() override
    {
        MailDataTest::SetUp();
        ASSERT_TRUE(certificates.made());
        smtp = std::make_unique<AiosmtpdServer>(certificates);
    }

    Result<std::string> send_with_imap_at(std::uint16_t imap_port)
    {
        auto const config = MailConfig { "other", std::string(user), std::string(user), std::nullopt,
            MailServer { "127.0.0.1", imap_port, Security::Plain },
            MailServer { "127.0.0.1", smtp->plain_port(), Security::Plain }, MailAuth::Password };
        add_row("mail", mail_config_json(config), password);
        Approval approval;
        approval.id = 12;
        approval.kind = "email";
        approval.to_addr = "sam@example.com";
        approval.meta_json = "{}";
        EmailSendOptions options(std::make_shared<SentCopyQueue>());
        options.filing_limit = 300ms;
        options.logout_limit = 300ms;
        options.recheck_delay = 10ms;
        auto sent = testing::finish(runtime, send_approved_email(runtime, data, approval, options), 10s);
        if (sent.is_error())
            return sent.release_error();
        auto const message_id = sent.value().message_id;
        EXPECT_TRUE(testing::finish(runtime, testing::ended(finish_sent_email(runtime, data, sent.release_value(), options)), 10s));
        return message_id;
    }

    std::vector<std::string> log_messages() { return testing::first_column(*data, "SELECT message FROM log"); }

    Runtime runtime;
    testing::TestCertificates certificates;
    std::unique_ptr<AiosmtpdServer> smtp;
};

testing::PeerScript imap_signed_in_then(std::vector<testing::PeerStep> steps)
{
    testing::PeerScript script { testing::send("* OK ready\r\n"), testing::expect(R"(A1 LOGIN "robin@example.test" "app-password-1")"),
        testing::send("A1 OK in\r\n") };
    script.insert(script.end(), steps.begin(), steps.end());
    return script;
}

TEST_F(EmailFilingLimitsTest, AServerSilentAtLogoutDoesNotHoldBackTheSentAnswer)
{
    using testing::expect;
    using testing::send;
    // The folder list is refused, so the filing fails at once; the LOGOUT after it is never answered.
    testing::FakeImapServer imap({ imap_signed_in_then(
        { expect(R"(A2 LIST "" "*")"), send("A2 NO [SERVERBUG] no list today\r\n"), expect("A3 LOGOUT") }) });

    auto const sent = send_with_imap_at(imap.port());
    ASSERT_FALSE(sent.is_error()) << sent.error().text;
    ASSERT_EQ(smtp->messages().size(), 1u);
    EXPECT_EQ(sent.value(), header_value(smtp->messages()[0].bytes, "Message-ID"));
    EXPECT_EQ(imap.mismatches(), std::vector<std::string> {});
    EXPECT_EQ(imap.received().back(), "A3 LOGOUT");
    auto const warnings = log_messages();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("#12: sent, but no copy was put in Sent: The mail server said: ", 0), 0u) << warnings[0];
}

TEST_F(EmailFilingLimitsTest, AFilingThatRunsPastItsLimitIsAbandonedWithOneWarning)
{
    using testing::expect;
    using testing::send;
    testing::FakeImapServer imap({ imap_signed_in_then({ expect(R"(A2 LIST "" "*")") }) });

    auto const sent = send_with_imap_at(imap.port());
    ASSERT_FALSE(sent.is_error()) << sent.error().text;
    EXPECT_EQ(smtp->messages().size(), 1u);
    EXPECT_EQ(log_messages(), std::vector<std::string> {
        "#12: sent, but no copy was put in Sent: The mail server did not answer in time (finding the Sent folder)." });
    // The abandoned session is closed without a LOGOUT.
    EXPECT_EQ(imap.received().back(), R"(A2 LIST "" "*")");
}

}
}
