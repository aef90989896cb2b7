#pragma once

// Our IMAP client: one connection, one command at a time, owned by one task.
//
// Every command runs under a time limit. A command abandoned at its limit (or by the task's
// cancellation) breaks the session: its late answer could otherwise be read as the answer to
// the next command. A broken session closes its socket without LOGOUT, and every later
// command fails at once with "the connection was closed".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/outcome.h"
#include "mail/imap_response.h"
#include "mail/mail_error.h"
#include "mail/mail_stream.h"

namespace welkinor {

// How the IMAP client reports a failure; mail_error_from_imap turns it into a MailError.
struct ImapFailure {
    enum class Kind : unsigned char {
        No,       // the description names the response code and quotes the server's text
        Bad,      // likewise
        Io,       // the description is the system's text
        Closed,   // "the connection was closed"
        Parse,    // an answer that could not be read
        Validate, // an argument that cannot be sent: "invalid character in input: '{}'"
        Append,   // an APPEND the server did not accept
        Timeout,  // a command ran past its limit
    };

    Kind kind { Kind::Io };
    std::string description;

    static ImapFailure no_result() { return { Kind::Io, "no result" }; }
    static ImapFailure closed() { return { Kind::Closed, "the connection was closed" }; }
    bool operator==(ImapFailure const&) const = default;
};

template<typename T>
using ImapResult = Outcome<T, ImapFailure>;
using ImapVoid = ImapResult<MailNothing>;

// The phase label of a command that ran past the session's own limit.
inline constexpr char const* IMAP_COMMAND_PHASE = "talking to the IMAP server";

struct ImapLimits {
    // Longest response line and largest literal accepted; checked before memory is reserved.
    std::size_t max_line = 4 * 1024 * 1024;
    std::size_t max_literal = 64 * 1024 * 1024;
    // The limit of each command after the connection is made.
    std::chrono::steady_clock::duration command_limit = std::chrono::seconds(60);
};

struct ImapListEntry {
    std::vector<std::string> attributes; // as sent, e.g. "\Sent", "\HasNoChildren"
    std::optional<std::string> delimiter;
    std::string name;                    // as the server spells it, not decoded
};

// One namespace of a NAMESPACE answer (RFC 2342): the prefix of its folders' names, as the server
// spells it, and its hierarchy delimiter (none for a flat namespace).
struct ImapNamespace {
    std::string prefix;
    std::optional<std::string> delimiter;

    bool operator==(ImapNamespace const&) const = default;
};

struct ImapMailboxStatus {
    std::uint32_t exists { 0 };
    std::optional<std::uint32_t> uid_validity;
    std::optional<std::uint32_t> uid_next;
};

struct ImapBodySection {
    std::string section; // upper case, the origin cut off: "BODY[]", "BODY[HEADER]"
    std::string bytes;
};

// One FETCH answer.
struct ImapFetch {
    std::uint32_t sequence { 0 };
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> size; // RFC822.SIZE
    std::vector<std::string> flags;
    std::vector<ImapBodySection> sections;

    std::string const* section(std::string_view name) const; // ASCII case ignored
    std::string* section(std::string_view name);
};

// What the caller of uid_fetch_each wants after each answer; Stop leaves the rest of the answer
// unread and so ends the session (later commands fail at once, LOGOUT included).
enum class FetchFlow : unsigned char {
    Continue,
    Stop,
};
enum class FetchEnd : unsigned char {
    Complete,
    Stopped,
};
using ImapFetchSink = std::function<FetchFlow(ImapFetch)>;

// Called with each decoded server challenge; returns the bytes to send (the client encodes them).
using ImapResponder = std::function<std::string(std::string_view challenge)>;

class ImapSession {
public:
    explicit ImapSession(std::unique_ptr<MailStream> stream, ImapLimits limits = {});
    ~ImapSession();
    ImapSession(ImapSession const&) = delete;
    ImapSession& operator=(ImapSession const&) = delete;

    // Reads one response and drops it; a stream that ends first is accepted too.
    asio::awaitable<ImapVoid> read_greeting();
    // STARTTLS up to its tagged OK; the caller then runs the handshake on stream().
    asio::awaitable<ImapVoid> starttls();
    MailStream& stream() { return *m_stream; }

    asio::awaitable<ImapVoid> login(std::string user, std::string password);
    asio::awaitable<ImapVoid> authenticate(std::string mechanism, ImapResponder responder);

    asio::awaitable<ImapResult<std::vector<std::string>>> capability();
    asio::awaitable<ImapResult<std::vector<ImapListEntry>>> list(std::string reference, std::string pattern);
    asio::awaitable<ImapResult<ImapMailboxStatus>> examine(std::string mailbox);
    asio::awaitable<ImapResult<ImapMailboxStatus>> select(std::string mailbox);
    asio::awaitable<ImapVoid> create(std::string mailbox);
    // NAMESPACE: the personal namespaces, in the server's order (the other kinds are not used).
    asio::awaitable<ImapResult<std::vector<ImapNamespace>>> personal_namespaces();
    // `query` is sent unchanged after "UID SEARCH ".
    asio::awaitable<ImapResult<std::vector<std::uint32_t>>> uid_search(std::string query);
    // `uid_set` and `items` are sent unchanged, e.g. "1:*" and "(UID RFC822.SIZE BODY.PEEK[])".
    // FETCH answers without a UID count as unsolicited (without their body sections).
    asio::awaitable<ImapResult<std::vector<ImapFetch>>> uid_fetch(std::string uid_set, std::string items);
    // The same command, each FETCH answer handed to `sink` as it arrives, also one without its
    // UID: the caller sees every answer of its own fetch, and no body is held twice.
    asio::awaitable<ImapResult<FetchEnd>> uid_fetch_each(std::string uid_set, std::string items, ImapFetchSink sink);
    // `flags` is a parenthesised list or empty; the message goes as a literal.
    asio::awaitable<ImapVoid> append(std::string mailbox, std::string flags, std::string message);
    asio::awaitable<ImapVoid> uid_move(std::string uid_set, std::string mailbox);
    asio::awaitable<ImapVoid> uid_copy(std::string uid_set, std::string mailbox);
    // `change` is sent unchanged, e.g. "+FLAGS.SILENT (\Deleted)".
    asio::awaitable<ImapVoid> uid_store(std::string uid_set, std::string change);
    asio::awaitable<ImapVoid> uid_expunge(std::string uid_set);
    asio::awaitable<ImapVoid> logout();

    // Untagged answers no command claimed (EXISTS, EXPUNGE, FETCH of flag changes, alerts),
    // in arrival order; taking them empties the list.
    std::vector<ImapResponse> take_unsolicited();
    // Capabilities the server announced on its own (greeting or sign-in answer).
    bool announced(std::string_view capability) const;
    // Whether the capabilities announced are those of the signed-in session: given with the
    // sign-in's answer or since. A list from before the sign-in may lack what only a signed-in
    // session offers (NAMESPACE on some servers).
    bool capabilities_current() const { return m_capabilities_current; }
    bool is_broken() const;

    // Whether an untagged answer belongs to the running command's own handling.
    enum class Claim : unsigned char {
        NotMine,
        Taken,
        Stop,
    };
    struct Command;

private:
    asio::awaitable<ImapResult<std::vector<ImapResponse>>> run(Command command);
    asio::awaitable<ImapResult<std::vector<ImapResponse>>> exchange(Command command);
    asio::awaitable<ImapResult<ImapRawResponse>> read_raw_response();
    asio::awaitable<ImapResult<ImapResponse>> read_response();
    asio::awaitable<ImapResult<ImapMailboxStatus>> open_mailbox(std::string verb, std::string mailbox);
    asio::awaitable<ImapVoid> simple(Command command);
    asio::awaitable<ImapVoid> uid_transfer(std::string verb, std::string uid_set, std::string mailbox);
    void note_capabilities(ImapResponse const& response);

    std::unique_ptr<MailStream> m_stream;
    ImapLimits m_limits;
    std::uint32_t m_next_tag { 1 };
    bool m_busy { false };
    std::vector<std::string> m_announced;
    bool m_capabilities_current { false };
    std::vector<ImapResponse> m_unsolicited;
};

// Arguments of commands. A quoted string doubles backslashes and escapes double quotes; CR and LF
// cannot be quoted and are refused ("invalid character in input: '{}'"). Mailbox names that came
// from the server and hold such bytes (or 8-bit ones) go as literals instead, never raw.
ImapResult<std::string> imap_quoted(std::string_view value);

}
