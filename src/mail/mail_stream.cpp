/*
 * Opens TCP connections to mail servers, upgrades them to TLS, and reads and writes their
 * line-based protocols. connect resolves the host on a blocking worker, then tries each address in
 * turn under a per-attempt deadline. It returns a MailStream around the first socket that
 * connects. start_tls moves that socket into an OpenSSL stream with a host-name or IP check, after
 * which every read, write and close goes through the TLS layer. Reads share one buffer with a
 * start offset, and a failed step closes the stream and empties the buffer; cancellation is
 * rethrown rather than turned into a StreamError.
 */
#include "mail/mail_stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "core/deadline.h"

namespace welkinor {

namespace {

using asio::ip::tcp;
// Makes each awaited operation return its error code in a tuple instead of throwing, so failures
// can become StreamError values.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool is_dns_label_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Accepts a host shaped like a DNS name. The limits are 253 characters once one trailing dot is
// dropped, and labels of 1 to 63 letters, digits, hyphens or underscores. "a..b" fails on its
// empty label, while "a.b." passes.
bool is_dns_name(std::string_view host)
{
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    if (host.empty() || host.size() > 253)
        return false;
    std::size_t label_length = 0;
    for (char c : host) {
        if (c == '.') {
            if (label_length == 0)
                return false;
            label_length = 0;
            continue;
        }
        if (!is_dns_label_char(c) || ++label_length > 63)
            return false;
    }
    // Catches an empty last label, e.g. "a.." becomes "a." after the suffix removal and ends here
    // with label_length 0.
    return label_length > 0;
}

bool is_closed_by_peer(boost::system::error_code const& error)
{
    // OpenSSL 3 reports a peer that closes without close_notify as "unexpected eof"
    // (stream_truncated). Servers commonly do that right after LOGOUT or QUIT; the mail
    // protocols delimit their own data, so it is an ordinary close here.
    return error == asio::error::eof || error == asio::ssl::error::stream_truncated
        || error == asio::error::connection_reset;
}

struct Resolved {
    std::vector<tcp::endpoint> endpoints;
    std::string failure;
};

// A blocking getaddrinfo call, which connect runs off the event loop. AI_NUMERICSERV passes the
// port as digits without a service lookup. AI_ADDRCONFIG leaves out address families the machine
// has no address for.
Resolved resolve(std::string const& host, std::uint16_t port)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    auto const service = std::to_string(port);
    int const status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (status != 0)
        return { {}, status == EAI_NONAME ? "could not resolve to any address" : ::gai_strerror(status) };
    Resolved resolved;
    for (auto* entry = list; entry; entry = entry->ai_next) {
        tcp::endpoint endpoint;
        // An address longer than an endpoint can hold is skipped rather than copied past its
        // storage.
        if (entry->ai_addrlen > endpoint.capacity())
            continue;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        resolved.endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(list);
    if (resolved.endpoints.empty())
        resolved.failure = "could not resolve to any address";
    return resolved;
}

// Builds a client context that refuses anything below TLS 1.2, trusts the system roots plus an
// optional extra file, and verifies the peer's chain. The host-name or IP check is added per
// connection in start_tls.
Result<std::shared_ptr<asio::ssl::context>> build_tls_context(MailTlsOptions const& options)
{
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code error;
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_default_verify_paths(error);
    if (error)
        return Error::format("could not load the system trust bundle: {}", error.message());
    if (options.extra_trust_anchors) {
        context->load_verify_file(options.extra_trust_anchors->string(), error);
        if (error)
            return Error::format("could not load the trust anchors: {}", error.message());
    }
    context->set_verify_mode(asio::ssl::verify_peer);
    return context;
}

}

std::optional<ServerNameKind> server_name_kind(std::string_view host)
{
    boost::system::error_code error;
    (void)asio::ip::make_address(host, error);
    if (!error)
        return ServerNameKind::IpAddress;
    if (is_dns_name(host))
        return ServerNameKind::Dns;
    return std::nullopt;
}

Result<std::shared_ptr<asio::ssl::context>> mail_tls_context(MailTlsOptions const& options)
{
    // A context with extra anchors is built anew on each call.
    if (options.extra_trust_anchors)
        return build_tls_context(options);
    // Built once, under the guard of a function-local static, then shared read-only.
    static Result<std::shared_ptr<asio::ssl::context>> const shared = build_tls_context({});
    // The Result is cached as a whole, so a failure to load the system roots is returned again on
    // every later call without a retry.
    return shared;
}

MailStream::MailStream(tcp::socket socket)
    : m_socket(std::move(socket))
{
}

struct MailStream::Tls {
    Tls(asio::ip::tcp::socket socket, asio::ssl::context& context)
        : stream(std::move(socket), context)
    {
    }

    asio::ssl::stream<asio::ip::tcp::socket> stream;
};

MailStream::~MailStream() { close(); }

asio::awaitable<StreamResult<std::unique_ptr<MailStream>>> MailStream::connect(
    Runtime& runtime, std::string host, std::uint16_t port, MailConnectOptions options)
{
    // Awaited operations are named locals: g++ 12 destroys temporaries of an awaited
    // full-expression twice.
    auto resolving = run_blocking(runtime, [host, port] { return resolve(host, port); });
    auto resolved = co_await std::move(resolving);
    if (resolved.endpoints.empty())
        co_return StreamError { StreamError::Kind::ConnectFailed, resolved.failure };

    auto executor = co_await asio::this_coro::executor;
    StreamError last { StreamError::Kind::ConnectFailed, "could not resolve to any address" };
    // Addresses are tried in resolver order; a timeout or refusal moves on, and only the last
    // failure is reported. With two addresses where the first times out and the second is refused,
    // the result is ConnectFailed with the refusal message.
    for (auto const& endpoint : resolved.endpoints) {
        // Held by shared_ptr so that the attempt coroutine keeps its own reference to the socket
        // while with_deadline runs it.
        auto socket = std::make_shared<tcp::socket>(executor);
        auto attempt = [](std::shared_ptr<tcp::socket> target, tcp::endpoint to) -> asio::awaitable<boost::system::error_code> {
            auto [error] = co_await target->async_connect(to, as_tuple_awaitable);
            co_return error;
        };
        auto attempting = with_deadline(options.attempt_limit, attempt(socket, endpoint));
        auto outcome = co_await std::move(attempting);
        // An empty outcome means the deadline passed before the attempt finished.
        if (!outcome) {
            last = { StreamError::Kind::Timeout, "the connection attempt timed out" };
            continue;
        }
        // A connection cancelled with its task is not a server that could not be reached: the
        // cancellation goes on, as it does from every other step of the stream.
        if (*outcome == asio::error::operation_aborted)
            throw boost::system::system_error(*outcome);
        if (*outcome) {
            last = { StreamError::Kind::ConnectFailed, outcome->message() };
            continue;
        }
        // Only a socket that connected without error leaves the loop.
        co_return std::make_unique<MailStream>(std::move(*socket));
    }
    co_return last;
}

asio::awaitable<StreamVoid> MailStream::start_tls(std::string host, std::shared_ptr<asio::ssl::context> context)
{
    // TLS can be started only once, and only on an open stream.
    if (m_closed || m_tls)
        co_return StreamError { StreamError::Kind::Closed, "the connection was closed" };
    auto const kind = server_name_kind(host);
    if (!kind)
        co_return StreamError { StreamError::Kind::InvalidName, fmt::format("'{}' is not a valid server name", host) };

    // Bytes already received in plain text are dropped, so none of them is later read as if it had
    // come through TLS.
    m_buffer.clear();
    m_buffer_start = 0;
    // The TLS stream refers to the context, so the context is kept here for as long as the stream
    // lives.
    m_tls_context = std::move(context);
    // From here m_socket is moved from, and read_some, write and close go through m_tls.
    m_tls = std::make_unique<Tls>(std::move(m_socket), *m_tls_context);
    SSL* ssl = m_tls->stream.native_handle();
    // A DNS name gets SNI and a host-name check against the certificate; an IP literal gets an IP
    // check instead and no SNI.
    if (*kind == ServerNameKind::Dns) {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    }

    auto [error] = co_await m_tls->stream.async_handshake(asio::ssl::stream_base::client, as_tuple_awaitable);
    if (!error)
        co_return MailNothing {};
    if (error == asio::error::operation_aborted) {
        close();
        throw boost::system::system_error(error);
    }
    std::string text;
    if (is_closed_by_peer(error)) {
        text = "tls handshake eof";
    } else {
        text = error.message();
        // After a failed verification, the reason is appended to the handshake error, so the text
        // names e.g. an expired or untrusted certificate.
        long const verdict = SSL_get_verify_result(ssl);
        if (verdict != X509_V_OK)
            text += fmt::format(": {}", X509_verify_cert_error_string(verdict));
    }
    close();
    co_return StreamError { StreamError::Kind::TlsFailed, std::move(text) };
}

// Closes first, so the stream ends up closed whether the error becomes a StreamError or a rethrown
// cancellation.
StreamError MailStream::fail(boost::system::error_code const& error)
{
    close();
    if (error == asio::error::operation_aborted)
        throw boost::system::system_error(error);
    if (is_closed_by_peer(error))
        return { StreamError::Kind::Closed, "the connection was closed" };
    return { StreamError::Kind::Io, error.message() };
}

// Reads through TLS once start_tls has succeeded, and from the plain socket before that.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> MailStream::read_some(asio::mutable_buffer space)
{
    if (m_tls)
        co_return co_await m_tls->stream.async_read_some(space, as_tuple_awaitable);
    co_return co_await m_socket.async_read_some(space, as_tuple_awaitable);
}

asio::awaitable<StreamVoid> MailStream::fill()
{
    if (m_closed)
        co_return StreamError { StreamError::Kind::Closed, "the connection was closed" };
    std::array<char, 16384> chunk {};
    auto [error, count] = co_await read_some(asio::buffer(chunk));
    // A read that delivered bytes together with an error keeps those bytes in the buffer instead
    // of failing.
    if (error && count == 0)
        co_return fail(error);
    m_buffer.append(chunk.data(), count);
    co_return MailNothing {};
}

void MailStream::compact()
{
    // Consumed bytes are dropped in batches, so reading many lines stays linear.
    if (m_buffer_start == m_buffer.size() || m_buffer_start > 65536) {
        m_buffer.erase(0, m_buffer_start);
        m_buffer_start = 0;
    }
}

asio::awaitable<StreamResult<std::string>> MailStream::read_line(std::size_t max_length)
{
    compact();
    // searched remembers where the last scan stopped, so after each fill only the new bytes are
    // scanned.
    std::size_t searched = m_buffer_start;
    for (;;) {
        auto const end = m_buffer.find('\n', searched);
        if (end != std::string::npos) {
            // Example: a buffer holding "A1 OK\r\n" from start 0 gives end 6, and length 5 once
            // the \r is dropped.
            std::size_t length = end - m_buffer_start;
            if (length > 0 && m_buffer[end - 1] == '\r')
                --length;
            // The limit counts the line without its terminator.
            if (length > max_length)
                break;
            std::string line = m_buffer.substr(m_buffer_start, length);
            m_buffer_start = end + 1;
            co_return line;
        }
        // With no newline yet, up to max_length + 1 bytes (a full line plus its \r) may still be
        // waiting, and more than that cannot end within the limit. With max_length 10, 11 buffered
        // bytes keep reading and 12 stop.
        if (m_buffer.size() - m_buffer_start > max_length + 1)
            break;
        searched = m_buffer.size();
        auto filled = co_await fill();
        if (filled.is_error())
            co_return filled.release_error();
    }
    // Closing also discards the buffered part of the over-long line.
    close();
    co_return StreamError { StreamError::Kind::LineTooLong, fmt::format("a line longer than {} bytes", max_length) };
}

asio::awaitable<StreamResult<std::string>> MailStream::read_exact(std::size_t count)
{
    if (m_closed)
        co_return StreamError { StreamError::Kind::Closed, "the connection was closed" };
    // What is buffered goes first; the rest is read straight into the result rather than through
    // the line buffer, so a literal of megabytes is neither copied nor grows the buffer.
    std::string bytes(count, '\0');
    // A count of 0 returns an empty string without reading. Example: with 100 wanted and 30
    // buffered, 30 are copied here and read_some then fills the other 70 straight into bytes.
    auto const buffered = std::min(count, m_buffer.size() - m_buffer_start);
    std::memcpy(bytes.data(), m_buffer.data() + m_buffer_start, buffered);
    m_buffer_start += buffered;
    compact();
    std::size_t filled = buffered;
    while (filled < count) {
        auto [error, read] = co_await read_some(asio::buffer(bytes.data() + filled, count - filled));
        // Same rule as fill: bytes that arrived together with an error are kept, and only an error
        // with nothing read fails.
        if (error && read == 0)
            co_return fail(error);
        filled += read;
    }
    co_return bytes;
}

// bytes lives in the coroutine frame, so the buffer stays valid for the whole asynchronous write.
// async_write completes only when all of it is written or an error occurs.
asio::awaitable<StreamVoid> MailStream::write(std::string bytes)
{
    if (m_closed)
        co_return StreamError { StreamError::Kind::Closed, "the connection was closed" };
    boost::system::error_code error;
    if (m_tls)
        std::tie(error, std::ignore) = co_await asio::async_write(m_tls->stream, asio::buffer(bytes), as_tuple_awaitable);
    else
        std::tie(error, std::ignore) = co_await asio::async_write(m_socket, asio::buffer(bytes), as_tuple_awaitable);
    if (error)
        co_return fail(error);
    co_return MailNothing {};
}

// Safe to call more than once, and errors from closing are ignored. Under TLS it closes the
// underlying socket directly, without a TLS shutdown exchange.
void MailStream::close()
{
    m_closed = true;
    // What was received but not read must not be handed out after the stream broke.
    m_buffer.clear();
    m_buffer_start = 0;
    boost::system::error_code ignored;
    if (m_tls)
        m_tls->stream.lowest_layer().close(ignored);
    else
        m_socket.close(ignored);
}

bool MailStream::is_open() const { return !m_closed; }

}
