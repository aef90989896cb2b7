// A send must never be made twice, even when the program is killed at the worst moment: right
// after the SMTP server has taken the mail, while the copy for the Sent folder is still being
// filed. The real test host is killed with SIGKILL there and started again on the same data
// folder, against a real aiosmtpd and a real Dovecot.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/http_client.h"
#include "core/json.h"
#include "core/runtime.h"
#include "data/database.h"
#include "support/aiosmtpd_server.h"
#include "support/dovecot_server.h"
#include "support/files.h"
#include "support/keyring_session.h"
#include "support/run_task.h"
#include "support/tcp_test_peers.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::AiosmtpdServer;

// The test host on a home folder of its own (no session bus, so secrets stay in its memory),
// serving the page's calls on a free port of 127.0.0.1.
class TestHost {
public:
    TestHost(std::filesystem::path const& home, std::filesystem::path const& test_ca)
    {
        std::filesystem::create_directories(home / ".config");
        std::filesystem::create_directories(home / ".local" / "share");
        std::vector<std::string> environment { "PATH=/usr/bin:/bin", "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(), "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
            "XDG_CACHE_HOME=" + (home / ".cache").string(), "TZ=UTC" };
        int output[2];
        if (pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe for the test host");
        int const nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        m_pid = testing::spawn_program({ WELKINOR_TEST_HOST, "--data", (home / "data").string(), "--port", "0",
                                           "--test-ca", test_ca.string() },
            &environment, nothing, output[1], STDERR_FILENO);
        ::close(nothing);
        ::close(output[1]);
        m_output = output[0];
        // The port, then a line on the keyring and one on the update check; the pipe stays open
        // so the host never writes into a closed one.
        auto const port = testing::read_line_from(m_output);
        for (int line = 0; line < 2; ++line)
            (void)testing::read_line_from(m_output);
        m_port = port.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(port));
    }

    ~TestHost()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            reap();
        }
        ::close(m_output);
    }

    TestHost(TestHost const&) = delete;
    TestHost& operator=(TestHost const&) = delete;

    std::uint16_t port() const { return m_port; }

    // Ends the host at once, as a crash or a power cut would, and waits until it is gone.
    void kill_now()
    {
        ::kill(m_pid, SIGKILL);
        reap();
    }

private:
    void reap()
    {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
        m_pid = -1;
    }

    pid_t m_pid { -1 };
    int m_output { -1 };
    std::uint16_t m_port { 0 };
};

// The page's envelope: {"ok": true, "value": …} or {"ok": false, "error": "…"}.
asio::awaitable<json::Json> call_host(Runtime& runtime, std::uint16_t port, std::string command, json::Json args)
{
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = fmt::format("http://127.0.0.1:{}/__ipc", port);
    request.headers = { { "Content-Type", "application/json" } };
    request.body = json::dump(json::Json { { "cmd", command }, { "args", args } });
    request.time_limit = 60s;
    HttpClient client(runtime);
    auto sending = client.send(std::move(request));
    auto outcome = co_await std::move(sending);
    auto const* response = std::get_if<HttpResponse>(&outcome);
    if (!response)
        co_return json::Json { { "ok", false }, { "error", "no answer: " + std::get<HttpFailure>(outcome).text } };
    co_return json::Json::parse(response->body, nullptr, false);
}

class EmailSendKillTest : public testing::TempDirTest {
protected:
    json::Json call(TestHost const& host, std::string command, json::Json args)
    {
        auto answer = testing::run_task(runtime, call_host(runtime, host.port(), std::move(command), std::move(args)), 60s);
        return answer ? *answer : json::Json {};
    }

    // Runs SQL on the data file from outside the host, as another program would.
    std::vector<std::string> sql(std::string const& statement)
    {
        std::vector<std::string> rows;
        auto database = Database::open_file(temp / "home" / "data" / "welkinor.db");
        EXPECT_FALSE(database.is_error()) << database.error().text;
        if (database.is_error())
            return rows;
        auto prepared = database.value().prepare(statement);
        EXPECT_FALSE(prepared.is_error()) << prepared.error().text;
        while (!prepared.is_error()) {
            auto const step = prepared.value().step();
            EXPECT_FALSE(step.is_error()) << step.error().text;
            if (step.is_error() || step.value() != StepResult::Row)
                break;
            auto text = prepared.value().nullable_text(0);
            rows.push_back(text.is_error() ? "?" : text.value().value_or("NULL"));
        }
        return rows;
    }

    Runtime runtime;
};

TEST_F(EmailSendKillTest, KilledWhileFilingTheSentCopyTheApprovalComesBackSentAndCannotGoOutAgain)
{
    testing::DovecotOptions dovecot_options;
    dovecot_options.users = { { AiosmtpdServer::user, AiosmtpdServer::password } };
    testing::DovecotServer dovecot(dovecot_options);
    ASSERT_EQ(dovecot.failure(), "");
    testing::TestCertificates certificates;
    ASSERT_TRUE(certificates.made());
    AiosmtpdServer smtp(certificates);
    auto const anchors = temp / "anchors.pem";
    std::ofstream(anchors) << testing::read_file_bytes(dovecot.ca()) << testing::read_file_bytes(certificates.ca());

    auto first = std::make_unique<TestHost>(temp / "home", anchors);
    ASSERT_NE(first->port(), 0);
    auto server = [](std::uint16_t port) { return json::Json { { "host", "localhost" }, { "port", port }, { "security", "tls" } }; };
    auto const added = call(*first, "mail_add",
        { { "mailbox",
            { { "preset", "other" }, { "email", AiosmtpdServer::user }, { "password", AiosmtpdServer::password },
                { "imap", server(dovecot.tls_port()) }, { "smtp", server(smtp.tls_port()) } } } });
    ASSERT_EQ(added.value("ok", false), true) << json::dump(added);

    // The mailbox's IMAP side now points at a server that takes the connection and never says a
    // word: the filing of the Sent copy hangs there, after the SMTP server has the mail.
    testing::SilentListener imap;
    sql(fmt::format("UPDATE connections SET config_json = json_set(config_json, '$.imap.port', {}) RETURNING id",
        imap.port()));
    sql("INSERT INTO approvals(job_id, kind, to_addr, subject, body, meta_json) "
        "VALUES ('inbox-triage', 'email', 'sam@example.com', 'Lunch', 'Noon works.', '{}') RETURNING id");

    auto approving = std::make_shared<testing::TaskOutcome<json::Json>>();
    spawn(runtime, "approving",
        testing::capture_outcome(
            call_host(runtime, first->port(), "approvals_decide", { { "id", 1 }, { "action", "approve" } }), approving));

    // The filing has begun, so the server has the mail. The answer came once the send was
    // recorded, without waiting for the filing.
    ASSERT_TRUE(testing::wait_until([&] { return imap.accepted() > 0; }, 30s));
    ASSERT_EQ(smtp.messages().size(), 1u);
    EXPECT_TRUE(testing::wait_until([&] { return approving->done.load(); }, 10s));
    if (approving->done.load() && approving->value) {
        EXPECT_EQ(approving->value->value("ok", false), true) << json::dump(*approving->value);
        EXPECT_EQ((*approving->value)["value"].value("status", ""), "sent") << json::dump(*approving->value);
    }

    first->kill_now();
    first.reset();
    EXPECT_EQ(imap.accepted(), 1u);

    TestHost second(temp / "home", anchors);
    ASSERT_NE(second.port(), 0);
    auto const listed = call(second, "approvals_list", json::Json::object());
    ASSERT_EQ(listed.value("ok", false), true) << json::dump(listed);
    ASSERT_EQ(listed["value"].size(), 1u) << json::dump(listed);
    EXPECT_EQ(listed["value"][0].value("status", ""), "sent") << json::dump(listed);
    EXPECT_TRUE(listed["value"][0]["error"].is_null()) << json::dump(listed);

    auto const again = call(second, "approvals_decide", { { "id", 1 }, { "action", "approve" } });
    EXPECT_EQ(again.value("ok", true), false);
    EXPECT_EQ(again.value("error", ""), "This was already sent.");
    EXPECT_EQ(smtp.messages().size(), 1u);

    // The record names the Message-ID the mail went out with.
    std::smatch id;
    auto const& bytes = smtp.messages()[0].bytes;
    ASSERT_TRUE(std::regex_search(bytes, id, std::regex("(^|\r\n)Message-ID: ([^\r\n]+)\r\n", std::regex::icase)));
    EXPECT_EQ(sql("SELECT approval_id || ' ' || message_id FROM sent"), std::vector<std::string> { "1 " + id[2].str() });
}

}
}
