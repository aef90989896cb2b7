#pragma once

// The byte stream under the IMAP and SMTP clients: a TCP connection that can become TLS from
// the first byte or in place after STARTTLS, read by lines and by exact counts.
//
// A stream is owned by one task. An operation that is cancelled (a deadline, the task's own
// cancellation) leaves the stream closed: after an abandoned read or write nobody can tell how
// far the peer got, and a TLS record half-written cannot be continued. Later operations on a
// closed stream fail at once with StreamError::Kind::Closed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/outcome.h"
#include "core/runtime.h"
#include "mail/mail_error.h"

// The TLS headers bring OpenSSL's along; only mail_stream.cpp needs them.
namespace boost::asio::ssl {
class context;
}

namespace welkinor {

struct StreamError {
    enum class Kind : unsigned char {
        // Name resolution or every TCP attempt failed; the text is the last error.
        ConnectFailed,
        // A connection attempt ran out of its limit.
        Timeout,
        // The TLS handshake failed; the text is the TLS layer's description.
        TlsFailed,
        // The host is neither a DNS name nor an IP address literal.
        InvalidName,
        // The peer closed the connection (also a TLS peer that closes without close_notify),
        // or this side closed it earlier.
        Closed,
        // A read or write failed; the text is the system's description.
        Io,
        // A line longer than the caller's cap.
        LineTooLong,
    };

    Kind kind { Kind::Io };
    std::string text;

    static StreamError no_result() { return { Kind::Io, "no result" }; }
    bool operator==(StreamError const&) const = default;
};

template<typename T>
using StreamResult = Outcome<T, StreamError>;
using StreamVoid = StreamResult<MailNothing>;

enum class ServerNameKind : unsigned char {
    Dns,
    IpAddress,
};

// Whether `host` can be a TLS server name: a DNS name (checked with SNI and the certificate's
// names) or an IP address literal (checked against the certificate's IP addresses, no SNI).
std::optional<ServerNameKind> server_name_kind(std::string_view host);

// The TLS client configuration: TLS 1.2 at least, the system trust bundle, peer verification on.
// Without extra anchors every caller shares one context built on first use; extra anchors (a PEM
// file) exist for test binaries only and give a context of their own.
struct MailTlsOptions {
    std::optional<std::filesystem::path> extra_trust_anchors;
};
Result<std::shared_ptr<asio::ssl::context>> mail_tls_context(MailTlsOptions const& options);

struct MailConnectOptions {
    // The limit of each TCP connection attempt (one per resolved address).
    std::chrono::steady_clock::duration attempt_limit = std::chrono::seconds(30);
};

class MailStream {
public:
    // Resolves `host` on the runtime's blocking pool and tries the addresses in the order the
    // resolver gave them; the first that accepts is used.
    static asio::awaitable<StreamResult<std::unique_ptr<MailStream>>> connect(
        Runtime& runtime, std::string host, std::uint16_t port, MailConnectOptions options = {});

    // For tests and callers that already hold a connected socket.
    explicit MailStream(asio::ip::tcp::socket socket);
    ~MailStream();
    MailStream(MailStream const&) = delete;
    MailStream& operator=(MailStream const&) = delete;

    // The TLS client handshake on this connection, checking the certificate against `host`.
    // Bytes received before it and not yet read are thrown away: a peer (or someone on the
    // path) must not be able to slip plain-text answers in front of the encrypted ones.
    asio::awaitable<StreamVoid> start_tls(std::string host, std::shared_ptr<asio::ssl::context> context);

    // One line without its line end (CR LF or a bare LF). A line that grows past `max_length`
    // bytes fails with LineTooLong and closes the stream.
    asio::awaitable<StreamResult<std::string>> read_line(std::size_t max_length);
    // Exactly `count` bytes (an IMAP literal).
    asio::awaitable<StreamResult<std::string>> read_exact(std::size_t count);
    asio::awaitable<StreamVoid> write(std::string bytes);

    // Closes the socket without a TLS close_notify; idempotent.
    void close();
    bool is_open() const;
    bool is_tls() const { return m_tls != nullptr; }

private:
    // One read of the socket (through TLS once started) into `space`.
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer space);
    asio::awaitable<StreamVoid> fill();
    void compact();
    StreamError fail(boost::system::error_code const& error);

    asio::ip::tcp::socket m_socket;
    // Set by start_tls; the socket then lives inside it.
    std::shared_ptr<asio::ssl::context> m_tls_context;
    struct Tls;
    std::unique_ptr<Tls> m_tls;
    std::string m_buffer;
    std::size_t m_buffer_start { 0 };
    bool m_closed { false };
};

}
