/*
 * Exercises MailStream, the buffered TCP and TLS connection, against scripted fake servers and a
 * silent listener. Each test connects through the fixture, then drives reads, writes, STARTTLS and
 * close on the runtime. It checks the StreamError kind of each failure, and that the stream shuts
 * for good after a line cap is hit, a read is abandoned or a handshake fails. TLS cases use the
 * test certificates, and server_name_kind is checked on its own.
 */
#include "mail/mail_stream.h"

#include <gtest/gtest.h>

#include "core/deadline.h"
#include "support/fake_imap_server.h"
#include "mail/imap_test_run.h"
#include "support/run_task.h"
#include "support/tcp_test_peers.h"
#include "support/test_certificates.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::FakeImapServer;
using testing::expect;
using testing::hang_up;
using testing::send;

class MailStreamTest : public ::testing::Test {
protected:
    // Records a failure and returns null instead of asserting, so callers follow with
    // ASSERT_TRUE(stream). The outer result is empty when run_task gets no value from the task.
    std::unique_ptr<MailStream> connect(std::uint16_t port, std::string host = "127.0.0.1")
    {
        auto connected = testing::run_task(runtime, MailStream::connect(runtime, std::move(host), port));
        if (!connected || connected->is_error()) {
            ADD_FAILURE() << "connect failed: " << (connected ? connected->error().text : "no result");
            return nullptr;
        }
        return connected->release_value();
    }

    std::shared_ptr<asio::ssl::context> test_context()
    {
        EXPECT_TRUE(certificates.made());
        // A context with the test CA as an extra trust anchor. Calling mail_tls_context({})
        // instead adds none.
        return mail_tls_context({ certificates.ca() }).release_value();
    }

    template<typename T>
    T run(asio::awaitable<T> task)
    {
        return testing::finish(runtime, std::move(task));
    }

    Runtime runtime;
    testing::TestCertificates certificates;
};

TEST_F(MailStreamTest, ReadsLinesAndExactCountsAndWrites)
{
    // One script: the server sends every byte at once, then expects the client's NOOP line. The
    // bytes mix a CRLF line, a bare LF line, and a literal marker followed by counted bytes.
    FakeImapServer server({ { send("* OK hi\r\nbare\n{5}\r\nhello rest\r\n"), expect("A1 NOOP") } });
    auto stream = connect(server.port());
    ASSERT_TRUE(stream);

    // read_line takes 100 as its length cap and strips either CRLF or LF. read_exact(5) then takes
    // "hello" out of the middle of a line, leaving " rest", with its leading space, for the next
    // read_line.
    EXPECT_EQ(run(stream->read_line(100)).value(), "* OK hi");
    EXPECT_EQ(run(stream->read_line(100)).value(), "bare");
    EXPECT_EQ(run(stream->read_line(100)).value(), "{5}");
    EXPECT_EQ(run(stream->read_exact(5)).value(), "hello");
    EXPECT_EQ(run(stream->read_line(100)).value(), " rest");
    EXPECT_FALSE(run(stream->write("A1 NOOP\r\n")).is_error());
    stream->close();
    // The server sees close as a client hang-up asynchronously, so the test polls for it.
    EXPECT_TRUE(testing::wait_until([&] { return server.closed_by_client() == 1; }));
    EXPECT_EQ(server.received(), std::vector<std::string> { "A1 NOOP" });
    EXPECT_TRUE(server.mismatches().empty());
}

TEST_F(MailStreamTest, LineOverTheCapFailsAndClosesTheStream)
{
    // A 100-byte line against a cap of 50 fails with LineTooLong and closes the stream. A later
    // read with a larger cap then reports Closed rather than reading the rest.
    FakeImapServer server({ { send(std::string(100, 'x') + "\r\n") } });
    auto stream = connect(server.port());
    ASSERT_TRUE(stream);

    auto line = run(stream->read_line(50));
    ASSERT_TRUE(line.is_error());
    EXPECT_EQ(line.error().kind, StreamError::Kind::LineTooLong);
    EXPECT_FALSE(stream->is_open());
    EXPECT_EQ(run(stream->read_line(500)).error().kind, StreamError::Kind::Closed);
}

TEST_F(MailStreamTest, PeerThatHangsUpGivesClosed)
{
    // Text with no line ending followed by a hang-up is not returned as a line; the read reports
    // Closed.
    FakeImapServer server({ { send("* OK partial"), hang_up() } });
    auto stream = connect(server.port());
    ASSERT_TRUE(stream);

    auto line = run(stream->read_line(100));
    ASSERT_TRUE(line.is_error());
    EXPECT_EQ(line.error(), (StreamError { StreamError::Kind::Closed, "the connection was closed" }));
}

TEST_F(MailStreamTest, ConnectFailuresCarryTheLastError)
{
    struct Case {
        std::string host;
        std::uint16_t port;
    };
    // A refused local port and a name under the reserved .invalid domain both give ConnectFailed
    // with non-empty text.
    for (auto const& [host, port] : { Case { "127.0.0.1", testing::closed_port() }, Case { "no-such-host.invalid", 143 } }) {
        SCOPED_TRACE(host);
        auto connected = run(MailStream::connect(runtime, host, port));
        ASSERT_TRUE(connected.is_error());
        EXPECT_EQ(connected.error().kind, StreamError::Kind::ConnectFailed);
        EXPECT_FALSE(connected.error().text.empty());
    }
}

// Returns false when the deadline fires first and the read is abandoned.
asio::awaitable<bool> read_with_deadline(MailStream& stream, std::chrono::milliseconds limit)
{
    auto reading = with_deadline(limit, stream.read_line(100));
    auto outcome = co_await std::move(reading);
    co_return outcome.has_value();
}

TEST_F(MailStreamTest, AbandonedReadClosesTheStreamForGood)
{
    // The listener accepts the connection and never sends, so only the 50 ms deadline ends the
    // read.
    testing::SilentListener listener;
    auto stream = connect(listener.port());
    ASSERT_TRUE(stream);

    EXPECT_FALSE(run(read_with_deadline(*stream, 50ms)));
    EXPECT_FALSE(stream->is_open());
    EXPECT_TRUE(testing::wait_until([&] { return listener.closed_by_client() == 1; }));
    // After the abandoned read, writes fail with Closed as well.
    EXPECT_EQ(run(stream->write("A2 NOOP\r\n")).error().kind, StreamError::Kind::Closed);
}

TEST_F(MailStreamTest, TlsChecksTheCertificateAgainstTheHost)
{
    struct Case {
        char const* host;
        bool extra_anchor;
        char const* failure; // empty when the handshake must succeed
    };
    // A trusted CA with the matching name succeeds. The same CA with an IP address fails the
    // address check. The right name without the test CA fails because the issuer is unknown. Each
    // failure also leaves the stream closed.
    Case const cases[] = {
        { "localhost", true, "" },
        { "127.0.0.1", true, "IP address mismatch" },
        { "localhost", false, "unable to get local issuer certificate" },
    };
    ASSERT_TRUE(certificates.made());
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} anchor={}", c.host, c.extra_anchor));
        // Implicit TLS: the handshake comes before any line, so start_tls runs straight after
        // connecting.
        FakeImapServer server({ { send("* OK secure\r\n") } }, certificates.identity(), FakeImapServer::Tls::Implicit);
        auto stream = connect(server.port());
        ASSERT_TRUE(stream);
        auto context = c.extra_anchor ? test_context() : mail_tls_context({}).release_value();
        auto handshake = run(stream->start_tls(c.host, context));
        if (*c.failure == '\0') {
            ASSERT_FALSE(handshake.is_error()) << handshake.error().text;
            EXPECT_EQ(run(stream->read_line(100)).value(), "* OK secure");
        } else {
            ASSERT_TRUE(handshake.is_error());
            EXPECT_EQ(handshake.error().kind, StreamError::Kind::TlsFailed);
            EXPECT_NE(handshake.error().text.find(c.failure), std::string::npos) << handshake.error().text;
            EXPECT_FALSE(stream->is_open());
        }
    }
}

TEST_F(MailStreamTest, BytesBufferedBeforeStartTlsAreThrownAway)
{
    // The server queues an extra plaintext line in the same write as the STARTTLS reply. The
    // client has it buffered when TLS starts, and start_tls drops it, so the next line read comes
    // from inside TLS.
    FakeImapServer server({ {
                                send("* OK plain\r\n"),
                                expect("A1 STARTTLS"),
                                send("A1 OK begin\r\n* OK injected before the handshake\r\n"),
                                testing::start_tls(),
                                send("* OK after the handshake\r\n"),
                                hang_up(),
                            } },
        certificates.identity());
    auto stream = connect(server.port());
    ASSERT_TRUE(stream);

    EXPECT_EQ(run(stream->read_line(100)).value(), "* OK plain");
    ASSERT_FALSE(run(stream->write("A1 STARTTLS\r\n")).is_error());
    EXPECT_EQ(run(stream->read_line(100)).value(), "A1 OK begin");
    auto handshake = run(stream->start_tls("localhost", test_context()));
    ASSERT_FALSE(handshake.is_error()) << handshake.error().text;
    EXPECT_TRUE(stream->is_tls());
    EXPECT_EQ(run(stream->read_line(100)).value(), "* OK after the handshake");
    // The server drops the TLS connection without close_notify: an ordinary close.
    EXPECT_EQ(run(stream->read_line(100)).error().kind, StreamError::Kind::Closed);
}

TEST(ServerNameKind, TellsNamesFromAddressesAndRefusesTheRest)
{
    struct Case {
        char const* host;
        std::optional<ServerNameKind> kind;
    };
    // A trailing dot is accepted as a fully qualified name. Spaces, empty labels, empty text and a
    // port suffix are refused.
    Case const cases[] = {
        { "imap.example.com", ServerNameKind::Dns },
        { "localhost", ServerNameKind::Dns },
        { "mail.example.com.", ServerNameKind::Dns },
        { "127.0.0.1", ServerNameKind::IpAddress },
        { "::1", ServerNameKind::IpAddress },
        { "", std::nullopt },
        { "imap example.com", std::nullopt },
        { "a..b", std::nullopt },
        { "imap.example.com:993", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(server_name_kind(c.host), c.kind) << c.host;
}

}
}
