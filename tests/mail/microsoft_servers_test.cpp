// The whole Sign in with Microsoft against real peers: headless Chromium is the browser the link
// opener starts, a fake identity server signs in, and a real Dovecot and aiosmtpd accept exactly
// the access token the fake issued (XOAUTH2). Then a load of the stored mailbox exchanges the
// refresh token and Dovecot takes the fresh access token.

#include <fstream>
#include <memory>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "data/settings.h"
#include "mail/email_sender.h"
#include "mail/imap_test_run.h"
#include "mail/mail_commands.h"
#include "mail/mailbox_load.h"
#include "mail/microsoft_sign_in.h"
#include "mail_data_fixture.h"
#include "scripted_browser.h"
#include "support/aiosmtpd_server.h"
#include "support/dovecot_server.h"
#include "support/fake_identity_server.h"
#include "support/files.h"
#include "support/wait_until.h"

extern char** environ;

namespace welkinor {
namespace {

using testing::AiosmtpdServer;
using testing::DovecotOptions;
using testing::DovecotServer;
using testing::FakeIdentityServer;

constexpr std::string_view user = AiosmtpdServer::user;

// Chromium started the way a desktop's default browser would be, headless: it loads the address,
// follows the identity server's redirect to the listener and ends once that page has loaded.
class HeadlessChromium {
public:
    explicit HeadlessChromium(std::filesystem::path profile)
        : m_profile(std::move(profile))
    {
    }
    ~HeadlessChromium()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    LinkOpener opener()
    {
        return LinkOpener([this](std::string const& address) -> Result<void> {
            std::vector<std::string> arguments { "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run",
                "--user-data-dir=" + m_profile.string(), "--dump-dom", address };
            std::vector<char*> argv;
            for (auto& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, (m_profile.string() + ".dom").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            int const failed = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            if (failed != 0)
                return Error { std::strerror(failed) };
            return ok();
        });
    }

    // What the browser showed at the end.
    std::string page() const { return testing::read_file_bytes(m_profile.string() + ".dom"); }

    void wait()
    {
        if (m_pid > 0) {
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    std::filesystem::path m_profile;
    pid_t m_pid { -1 };
};

class MicrosoftServersTest : public testing::MailDataTest {
protected:
    void SetUp() override
    {
        MailDataTest::SetUp();
        DovecotOptions dovecot_options;
        // XOAUTH2 takes the password as the token: only the fake's access token signs in.
        dovecot_options.users = { { std::string(user), AiosmtpdServer::token } };
        dovecot = std::make_unique<DovecotServer>(std::move(dovecot_options));
        ASSERT_EQ(dovecot->failure(), "");
        ASSERT_TRUE(certificates.made());
        smtp = std::make_unique<AiosmtpdServer>(certificates);
        std::ofstream(temp / "anchors.pem") << testing::read_file_bytes(dovecot->ca())
                                             << testing::read_file_bytes(certificates.ca());
        options.mailbox_test.tls.extra_trust_anchors = temp / "anchors.pem";
        options.endpoints.imap = { "localhost", dovecot->tls_port(), Security::Tls };
        data->db.with([&](Database& database) {
            ASSERT_FALSE(set_setting(database, "ms.client_id", "00000000-test-client").is_error());
        });
    }

    void use(FakeIdentityServer const& identity)
    {
        data->db.with([&](Database& database) {
            ASSERT_FALSE(set_setting(database, "ms.authority", identity.authority()).is_error());
        });
    }

    Result<json::OrderedJson> sign_in(LinkOpener opener, std::optional<std::string> name = std::nullopt)
    {
        return testing::finish(runtime, mail_add_microsoft_body(runtime, data, std::move(opener), std::move(name), options),
            std::chrono::seconds(60));
    }

    MailServer const unreachable { "127.0.0.1", 1, Security::StartTls };
    Runtime runtime;
    testing::TestCertificates certificates;
    std::unique_ptr<DovecotServer> dovecot;
    std::unique_ptr<AiosmtpdServer> smtp;
    MicrosoftSignInOptions options;
};

TEST_F(MicrosoftServersTest, ChromiumSignsInAndTheMailboxIsStoredWithTheServersOfItsAccountKind)
{
    struct Case {
        char const* name;
        testing::FakeAccount account;
        bool personal;
    };
    Case const cases[] = {
        { "personal", testing::personal_account(std::string(user)), true },
        { "work", testing::work_account(std::string(user)), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIdentityServer identity(c.account);
        use(identity);
        // The other kind's SMTP host cannot be reached, so a wrong choice fails the test.
        MailServer const local_smtp { "localhost", smtp->starttls_port(), Security::StartTls };
        options.endpoints.smtp_personal = c.personal ? local_smtp : unreachable;
        options.endpoints.smtp_work = c.personal ? unreachable : local_smtp;

        HeadlessChromium chromium(temp / (std::string("profile-") + c.name));
        auto const reply = sign_in(chromium.opener(), std::string("  "));
        chromium.wait();
        ASSERT_FALSE(reply.is_error()) << reply.error().text;
        EXPECT_NE(chromium.page().find("Signed in."), std::string::npos) << chromium.page();
        EXPECT_EQ(reply.value()["report"]["inboxMessages"], 0);
        EXPECT_EQ(reply.value()["report"]["sentFolder"], "Sent");

        auto const id = reply.value()["id"].get<std::int64_t>();
        auto const rows = load_connections(*data);
        ASSERT_FALSE(rows.is_error());
        auto const row = std::find_if(rows.value().begin(), rows.value().end(), [&](auto const& r) { return r.id == id; });
        ASSERT_NE(row, rows.value().end());
        EXPECT_EQ(row->kind, "mail");
        EXPECT_EQ(row->name, user);
        auto const config = read_mail_config(row->config_json);
        ASSERT_FALSE(config.is_error());
        EXPECT_EQ(config.value(),
            (MailConfig { "outlook", std::string(user), std::string(user), c.account.name, options.endpoints.imap, local_smtp,
                MailAuth::Microsoft }));
        // The secret is the refresh token, in the keyring only.
        EXPECT_EQ(connection_secret(*data, id).value(), identity.current_refresh_token());
        EXPECT_EQ(row->config_json.find(identity.current_refresh_token()), std::string::npos);
        auto const replied = json::dump(reply.value());
        EXPECT_EQ(replied.find(identity.current_refresh_token()), std::string::npos);
        EXPECT_EQ(replied.find(AiosmtpdServer::token), std::string::npos);

        // Signing in again for the same address keeps the connection and stores the new sign-in.
        auto const first_token = identity.current_refresh_token();
        auto const again_page = temp / (std::string("again-") + c.name);
        HeadlessChromium second(again_page);
        auto const twice = sign_in(second.opener());
        second.wait();
        ASSERT_FALSE(twice.is_error()) << twice.error().text;
        EXPECT_EQ(twice.value()["id"], id);
        EXPECT_EQ(twice.value()["reconnected"], true);
        ASSERT_NE(identity.current_refresh_token(), first_token);
        EXPECT_EQ(connection_secret(*data, id).value(), identity.current_refresh_token());
        auto const after = load_connections(*data).value();
        ASSERT_EQ(after.size(), rows.value().size());
        EXPECT_EQ(identity_of(after.back()), identity_of(*row));
        EXPECT_EQ(after.back().config_json, row->config_json);
        ASSERT_FALSE(remove_connection_and_roles(*data, id).is_error());
    }
}

TEST_F(MicrosoftServersTest, LoadingExchangesTheRefreshTokenAndDovecotTakesTheNewAccessToken)
{
    FakeIdentityServer identity(testing::work_account(std::string(user)));
    use(identity);
    options.endpoints.smtp_work = { "localhost", smtp->starttls_port(), Security::StartTls };
    HeadlessChromium chromium(temp / "profile");
    auto const reply = sign_in(chromium.opener());
    chromium.wait();
    ASSERT_FALSE(reply.is_error()) << reply.error().text;
    auto const id = reply.value()["id"].get<std::int64_t>();
    auto const first_refresh = identity.current_refresh_token();

    auto const loaded = testing::finish(runtime, load_mailbox(runtime, data, id));
    ASSERT_FALSE(loaded.is_error()) << loaded.error().text;
    EXPECT_EQ(loaded.value().secret, AiosmtpdServer::token);
    auto const refresh = identity.token_requests().back();
    auto const form = form_decode(refresh.body);
    ASSERT_EQ(form.size(), 4u);
    EXPECT_EQ(form[1], (FormField { "grant_type", "refresh_token" }));
    EXPECT_EQ(form[2], (FormField { "refresh_token", first_refresh }));
    // The rotated refresh token replaced the stored one.
    EXPECT_NE(identity.current_refresh_token(), first_refresh);
    EXPECT_EQ(connection_secret(*data, id).value(), identity.current_refresh_token());

    // Dovecot and aiosmtpd accept the loaded mailbox's XOAUTH2 sign-in.
    auto const tested = testing::finish(runtime, test_mailbox(runtime, loaded.value(), options.mailbox_test));
    ASSERT_FALSE(tested.is_error()) << mail_error_display(tested.error());
}

// A stored Microsoft mailbox whose fresh access token the servers refuse: its test and a send say
// that Microsoft's sign-in was refused and by which server, never that an app password is wrong.
TEST_F(MicrosoftServersTest, ALaterRefusalOfAMicrosoftMailboxNamesTheServerWithoutAppPasswordAdvice)
{
    // Dovecot and aiosmtpd take only their own token, not the one this fake hands out.
    testing::FakeIdentityOptions refused_token;
    refused_token.access_token = "an-access-token-the-servers-refuse";
    FakeIdentityServer identity(testing::work_account(std::string(user)), refused_token);
    use(identity);
    identity.accept_refresh_token("M.R3_stored");
    MailConfig const config { "outlook", std::string(user), std::string(user), std::nullopt, options.endpoints.imap,
        MailServer { "localhost", smtp->starttls_port(), Security::StartTls }, MailAuth::Microsoft };
    auto const id = add_row("mail", mail_config_json(config), "M.R3_stored");

    auto const tested = testing::finish(runtime, test_stored_mailbox(runtime, data, id, options.mailbox_test));
    ASSERT_TRUE(tested.is_error());
    EXPECT_EQ(tested.error().text,
        fmt::format("The mail server refused the Microsoft sign-in. (IMAP server localhost:{}: Authentication failed.)",
            dovecot->tls_port()));

    Approval approval;
    approval.id = 7;
    approval.kind = "email";
    approval.to_addr = "sam@example.com";
    approval.meta_json = fmt::format(R"({{"connectionId":{}}})", id);
    // Made after the mailbox was connected.
    approval.created_at = "2999-01-01T00:00:00.000Z";
    EmailSendOptions send_options(std::make_shared<SentCopyQueue>());
    send_options.tls = options.mailbox_test.tls;
    auto const sent = testing::finish(runtime, send_approved_email(runtime, data, approval, send_options));
    ASSERT_TRUE(sent.is_error());
    auto const prefix = fmt::format("The mail server refused the Microsoft sign-in. (SMTP server localhost:{}: "
                                    "permanent error (535): ",
        smtp->starttls_port());
    EXPECT_EQ(sent.error().text.rfind(prefix, 0), 0u) << sent.error().text;
    EXPECT_TRUE(smtp->messages().empty());
}

}
}
