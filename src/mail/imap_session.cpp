/*
 * Drives one IMAP connection over a MailStream. Each public command builds a Command; run checks
 * it and bounds it with the command deadline. exchange then writes it, sending literals between
 * segments, and reads responses until the tagged one carrying its own tag. Responses come through
 * read_raw_response, which reads line by line and pulls announced literals aside within
 * max_literal, then through parse_imap_response, and each parsed response updates the announced
 * capability list. Commands return what they asked for and keep other untagged answers in
 * m_unsolicited for take_unsolicited. A timeout, a parse error or a stopped fetch closes the
 * stream or leaves the session busy, and is_broken then refuses later commands.
 */
#include "mail/imap_session.h"

#include <utility>

#include "core/deadline.h"
#include "core/text.h"
#include "mail/sasl.h"

namespace welkinor {

// A command stored as segments, each text followed by a literal, then a final tail. add appends to
// the tail, and add_literal closes the tail into a segment. APPEND, a mailbox and then a message
// give one segment holding that text and the message, plus an empty tail, so exchange sends only
// the line end after the literal.
struct ImapSession::Command {
    struct Segment {
        std::string text;
        std::string literal;
    };
    std::vector<Segment> segments;
    std::string tail;
    // Offered each untagged answer as it arrives; what it takes is not collected, so a command
    // whose answers are large (message bodies) never holds them all at once.
    std::function<Claim(ImapResponse&)> claim;

    Command& add(std::string_view text)
    {
        tail += text;
        return *this;
    }
    Command& add_literal(std::string bytes)
    {
        segments.push_back({ std::move(tail), std::move(bytes) });
        tail.clear();
        return *this;
    }
};

namespace {

// A line over the read limit counts as a parse failure; every stream error other than a close or
// an over-long line counts as I/O.
ImapFailure failure_from_stream(StreamError const& error)
{
    switch (error.kind) {
    case StreamError::Kind::Closed:
        return ImapFailure::closed();
    case StreamError::Kind::LineTooLong:
        return { ImapFailure::Kind::Parse, error.text };
    default:
        return { ImapFailure::Kind::Io, error.text };
    }
}

// True for bytes a quoted string cannot carry here: CR, LF, NUL, or any byte with the high bit
// set.
bool needs_literal(std::string_view value)
{
    for (unsigned char c : value) {
        if (c == '\r' || c == '\n' || c == '\0' || c >= 0x80)
            return true;
    }
    return false;
}

// The description of a NO or BAD that server_reply_text reads back: the response code, then
// the server's text quoted with its double quotes escaped.
std::string refusal_description(ImapResponse const& response)
{
    std::string text;
    for (char c : response.text) {
        if (c == '"')
            text += '\\';
        text += c;
    }
    // A tagged NO [TRYCREATE] with the text No such box reads NO (code: TRYCREATE, text: "No such
    // box"); with no code, the word none is written.
    auto const code = response.code.empty() ? std::string("none") : response.code;
    if (response.text.empty())
        return fmt::format("{} (code: {})", response.keyword, code);
    return fmt::format("{} (code: {}, text: \"{}\")", response.keyword, code, text);
}

ImapFailure refusal(ImapResponse const& response)
{
    // Any keyword other than NO maps to Bad. Callers pass only a tagged answer that is not OK,
    // which the parser limits to NO or BAD.
    auto const kind = response.keyword == "NO" ? ImapFailure::Kind::No : ImapFailure::Kind::Bad;
    return { kind, refusal_description(response) };
}


// Reads the number from a code of the form NAME n: UIDNEXT 42 with the name UIDNEXT gives 42. A
// space and at least one more byte must follow the name, so UIDNEXTX 4 and a bare UIDNEXT give
// nothing. The caller upper-cases the code first.
std::optional<std::uint32_t> code_number(std::string_view code, std::string_view name)
{
    if (code.size() <= name.size() + 1 || code.substr(0, name.size()) != name || code[name.size()] != ' ')
        return std::nullopt;
    return ImapValue { ImapValue::Kind::Atom, std::string(code.substr(name.size() + 1)), {} }.number();
}

// Turns * n FETCH (name value name value ...) into an ImapFetch by walking the list in pairs; a
// trailing unpaired name and unknown names are skipped. Names holding '[' become sections,
// upper-cased and cut after the first ']', so body[]<0> is stored as BODY[]. The section bytes are
// moved out of the response, which is why it is taken by rvalue.
ImapFetch read_fetch(ImapResponse&& response)
{
    ImapFetch fetch;
    // A response without a number leaves sequence 0.
    fetch.sequence = response.number.value_or(0);
    if (response.data.empty() || response.data[0].kind != ImapValue::Kind::List)
        return fetch;
    auto& items = response.data[0].items;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        auto const& name = items[i];
        auto& value = items[i + 1];
        if (name.is_atom("UID")) {
            fetch.uid = value.number();
        } else if (name.is_atom("RFC822.SIZE")) {
            fetch.size = value.number();
        } else if (name.is_atom("FLAGS")) {
            // A FLAGS value that is not a list has no items and yields no flags.
            for (auto const& flag : value.items)
                fetch.flags.push_back(flag.text);
        } else if (name.kind == ImapValue::Kind::Atom && name.text.find('[') != std::string::npos) {
            auto section = text::ascii_upper(name.text);
            section.erase(section.find(']') + 1);
            fetch.sections.push_back({ std::move(section), std::move(value.text) });
        }
    }
    return fetch;
}

}

// Returns the first CR or LF in text; either one would end a command line early.
static std::optional<char> refused_character(std::string_view text)
{
    auto const found = text.find_first_of("\r\n");
    if (found == std::string_view::npos)
        return std::nullopt;
    return text[found];
}

// Quotes a value for a command, putting a backslash before every backslash and double quote. CR or
// LF cannot be quoted and fails as a Validate error. Other bytes, 8-bit ones included, pass
// unchanged.
ImapResult<std::string> imap_quoted(std::string_view value)
{
    if (auto const refused = refused_character(value))
        return ImapFailure { ImapFailure::Kind::Validate, fmt::format("invalid character in input: '{}'", *refused) };
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// Finds a section by name, ignoring ASCII case, and returns a pointer into sections that lasts
// until sections changes; nothing found gives null.
std::string* ImapFetch::section(std::string_view name)
{
    for (auto& entry : sections) {
        if (ascii_equal_ignoring_case(entry.section, name))
            return &entry.bytes;
    }
    return nullptr;
}

// Reuses the non-const lookup and hands its pointer back as const.
std::string const* ImapFetch::section(std::string_view name) const { return const_cast<ImapFetch&>(*this).section(name); }

ImapSession::ImapSession(std::unique_ptr<MailStream> stream, ImapLimits limits)
    : m_stream(std::move(stream))
    , m_limits(limits)
{
}

ImapSession::~ImapSession() = default;

// Broken when a command's exchange never finished or the stream is no longer open. m_busy is left
// set when the deadline cut an exchange off.
bool ImapSession::is_broken() const { return m_busy || !m_stream->is_open(); }

// Checks the capabilities last noted from the server, ignoring ASCII case; the list is empty until
// a greeting or an answer carries them.
bool ImapSession::announced(std::string_view capability) const
{
    for (auto const& entry : m_announced) {
        if (ascii_equal_ignoring_case(entry, capability))
            return true;
    }
    return false;
}

// Hands over the untagged answers no command kept, leaving the list empty.
std::vector<ImapResponse> ImapSession::take_unsolicited() { return std::exchange(m_unsolicited, {}); }

// Replaces the announced list from either a CAPABILITY data response or a status whose code starts
// with CAPABILITY in any case. For the code form, [CAPABILITY IMAP4rev1 LITERAL+] gives IMAP4rev1
// and LITERAL+. A doubled space adds no empty entry, because a word starting at offset 0 is
// skipped.
void ImapSession::note_capabilities(ImapResponse const& response)
{
    if (response.keyword == "CAPABILITY") {
        m_capabilities_current = true;
        m_announced.clear();
        for (auto const& value : response.data)
            m_announced.push_back(value.text);
        return;
    }
    if (text::ascii_upper(response.code.substr(0, 11)) == "CAPABILITY ") {
        m_capabilities_current = true;
        m_announced.clear();
        auto rest = std::string_view(response.code).substr(11);
        while (!rest.empty()) {
            auto const space = rest.find(' ');
            if (space != 0)
                m_announced.emplace_back(rest.substr(0, space));
            rest = space == std::string_view::npos ? std::string_view {} : rest.substr(space + 1);
        }
    }
}

// Collects one response. It reads a line; while the line ends in a literal announcement, it reads
// exactly that many bytes into literals and then the next line. held counts every byte so far, so
// lines and literals together are bounded by max_literal, not just each literal alone.
asio::awaitable<ImapResult<ImapRawResponse>> ImapSession::read_raw_response()
{
    ImapRawResponse raw;
    std::size_t held = 0;
    for (;;) {
        auto reading = m_stream->read_line(m_limits.max_line);
        auto line = co_await std::move(reading);
        if (line.is_error())
            co_return failure_from_stream(line.error());
        raw.text += line.value();
        held += line.value().size();
        auto const literal = imap_literal_at_end(line.value());
        if (!literal)
            co_return raw;
        // The size is the server's claim: check it before anything is reserved for it.
        if (*literal > m_limits.max_literal || held + *literal > m_limits.max_literal) {
            // Closing matters because the unread literal bytes would otherwise be read as the next
            // response. The first test also keeps held plus the claim from wrapping when
            // parse_decimal saturated the size.
            m_stream->close();
            co_return ImapFailure { ImapFailure::Kind::Parse,
                fmt::format("a literal of {} bytes is over the limit of {} bytes", *literal, m_limits.max_literal) };
        }
        // Appended because the parser requires a line end right after {n}.
        raw.text += "\r\n";
        auto filling = m_stream->read_exact(static_cast<std::size_t>(*literal));
        auto content = co_await std::move(filling);
        if (content.is_error())
            co_return failure_from_stream(content.error());
        held += content.value().size();
        raw.literals.push_back(content.release_value());
    }
}

// Reads and parses one response and notes any capabilities it carries.
asio::awaitable<ImapResult<ImapResponse>> ImapSession::read_response()
{
    auto reading = read_raw_response();
    auto bytes = co_await std::move(reading);
    if (bytes.is_error())
        co_return bytes.release_error();
    auto parsed = parse_imap_response(bytes.release_value());
    if (parsed.is_error()) {
        // The rest of the conversation cannot be trusted to line up with our commands.
        m_stream->close();
        co_return ImapFailure { ImapFailure::Kind::Parse, parsed.error().text };
    }
    note_capabilities(parsed.value());
    co_return parsed.release_value();
}

// Sends the command under the tag A followed by a counter, then reads until the tagged answer with
// that tag. For each segment it writes the text and the {n} announcement. Without LITERAL+ it
// waits for the server's continuation before writing the literal, and a tagged answer arriving
// instead ends the exchange early with that answer last. The tag goes only on the first line
// written.
asio::awaitable<ImapResult<std::vector<ImapResponse>>> ImapSession::exchange(Command command)
{
    auto const tag = fmt::format("A{}", m_next_tag++);
    std::vector<ImapResponse> responses;
    std::string prefix = tag + " ";
    for (auto& segment : command.segments) {
        bool const plus = announced("LITERAL+");
        // The doubled braces are literal braces, so the text APPEND x and a 5-byte literal give A3
        // APPEND x {5}, or {5+} when LITERAL+ was announced.
        auto head = fmt::format("{}{}{{{}{}}}\r\n", prefix, segment.text, segment.literal.size(), plus ? "+" : "");
        prefix.clear();
        auto writing = m_stream->write(std::move(head));
        auto written = co_await std::move(writing);
        if (written.is_error())
            co_return failure_from_stream(written.error());
        // Answers arriving before the continuation are kept but are not offered to claim.
        while (!plus) {
            auto reading = read_response();
            auto response = co_await std::move(reading);
            if (response.is_error())
                co_return response.release_error();
            if (response->kind == ImapResponse::Kind::Continuation)
                break;
            if (response->kind == ImapResponse::Kind::Tagged && response->tag == tag) {
                responses.push_back(response.release_value());
                co_return responses;
            }
            responses.push_back(response.release_value());
        }
        auto sending = m_stream->write(std::move(segment.literal));
        auto sent = co_await std::move(sending);
        if (sent.is_error())
            co_return failure_from_stream(sent.error());
    }
    // prefix still holds the tag only when there were no segments; after a literal, the tail may
    // be empty, and then just the line end is sent.
    auto writing = m_stream->write(prefix + command.tail + "\r\n");
    auto written = co_await std::move(writing);
    if (written.is_error())
        co_return failure_from_stream(written.error());
    for (;;) {
        auto reading = read_response();
        auto response = co_await std::move(reading);
        if (response.is_error())
            co_return response.release_error();
        // NotMine falls through, so the answer is kept like any other.
        if (response->kind == ImapResponse::Kind::Untagged && command.claim) {
            auto const claimed = command.claim(response.value());
            if (claimed == Claim::Taken)
                continue;
            if (claimed == Claim::Stop) {
                // The rest of the answer is left unread: the session cannot go on after it.
                m_stream->close();
                co_return ImapFailure::closed();
            }
        }
        bool const done = response->kind == ImapResponse::Kind::Tagged && response->tag == tag;
        // Continuations in this phase are dropped.
        if (response->kind != ImapResponse::Kind::Continuation)
            responses.push_back(response.release_value());
        if (done)
            co_return responses;
    }
}

// Refuses a broken session, rejects CR or LF in the text sent as is, then runs exchange under
// command_limit. On success the last response is always the tagged one, and anything but OK
// becomes a No or Bad failure. Literal bytes are not checked and may hold any byte.
asio::awaitable<ImapResult<std::vector<ImapResponse>>> ImapSession::run(Command command)
{
    if (is_broken()) {
        m_stream->close();
        co_return ImapFailure::closed();
    }
    // Text sent unchanged (a search query, a UID set) must not be able to end the command line.
    auto refused = refused_character(command.tail);
    for (auto const& segment : command.segments)
        refused = refused ? refused : refused_character(segment.text);
    if (refused)
        co_return ImapFailure { ImapFailure::Kind::Validate, fmt::format("invalid character in input: '{}'", *refused) };
    // m_busy stays set when the deadline fires, because that path returns before it is cleared, so
    // is_broken refuses every later command.
    m_busy = true;
    auto bounded = with_deadline(m_limits.command_limit, exchange(std::move(command)));
    auto outcome = co_await std::move(bounded);
    if (!outcome) {
        m_stream->close();
        co_return ImapFailure { ImapFailure::Kind::Timeout, "the server did not answer in time" };
    }
    m_busy = false;
    if (outcome->is_error())
        co_return outcome->release_error();
    auto responses = outcome->release_value();
    auto const& tagged = responses.back();
    if (tagged.keyword != "OK")
        co_return refusal(tagged);
    co_return responses;
}

// For commands answered only by a status: drops the tagged OK and keeps every untagged answer the
// claim, if any, did not take.
asio::awaitable<ImapVoid> ImapSession::simple(Command command)
{
    auto running = run(std::move(command));
    auto responses = co_await std::move(running);
    if (responses.is_error())
        co_return responses.release_error();
    responses->pop_back();
    for (auto& response : responses.value())
        m_unsolicited.push_back(std::move(response));
    co_return MailNothing {};
}

// Reads the server's first response directly, without a deadline of its own, marking the session
// busy only while it reads.
asio::awaitable<ImapVoid> ImapSession::read_greeting()
{
    m_busy = true;
    auto reading = read_raw_response();
    auto greeting = co_await std::move(reading);
    m_busy = false;
    // The greeting is not looked at: OK, PREAUTH and BYE all let the sign-in go ahead, and a
    // stream that already ended is left for the sign-in to fail on.
    if (greeting.is_error() && greeting.error().kind != ImapFailure::Kind::Closed)
        co_return greeting.release_error();
    // Only what it announces is kept (LITERAL+ saves a round trip per literal).
    if (!greeting.is_error()) {
        // A parse failure here is ignored and, unlike in read_response, leaves the stream open.
        if (auto parsed = parse_imap_response(greeting.release_value()); !parsed.is_error())
            note_capabilities(parsed.value());
    }
    co_return MailNothing {};
}

asio::awaitable<ImapVoid> ImapSession::starttls()
{
    Command command;
    command.add("STARTTLS");
    auto running = simple(std::move(command));
    co_return co_await std::move(running);
}

// User and password are always quoted, so CR or LF in either fails before anything is sent.
// m_capabilities_current is cleared before the command; a CAPABILITY code in the answer sets it
// again through note_capabilities.
asio::awaitable<ImapVoid> ImapSession::login(std::string user, std::string password)
{
    auto quoted_user = imap_quoted(user);
    if (quoted_user.is_error())
        co_return quoted_user.release_error();
    auto quoted_password = imap_quoted(password);
    if (quoted_password.is_error())
        co_return quoted_password.release_error();
    Command command;
    command.add("LOGIN ").add(quoted_user.value()).add(" ").add(quoted_password.value());
    m_capabilities_current = false;
    auto running = simple(std::move(command));
    co_return co_await std::move(running);
}

// Runs AUTHENTICATE without run, because each continuation carries a base64 challenge that must be
// answered. The decoded challenge goes to responder, and its reply is sent base64-encoded on its
// own line. Untagged answers go to m_unsolicited, and the tagged answer decides the result. The
// broken check, the deadline and m_busy behave as in run.
asio::awaitable<ImapVoid> ImapSession::authenticate(std::string mechanism, ImapResponder responder)
{
    if (is_broken()) {
        m_stream->close();
        co_return ImapFailure::closed();
    }
    auto exchange_steps = [](ImapSession& self, std::string name, ImapResponder answer) -> asio::awaitable<ImapVoid> {
        auto const tag = fmt::format("A{}", self.m_next_tag++);
        auto writing = self.m_stream->write(fmt::format("{} AUTHENTICATE {}\r\n", tag, name));
        auto written = co_await std::move(writing);
        if (written.is_error())
            co_return failure_from_stream(written.error());
        for (;;) {
            auto reading = self.read_response();
            auto response = co_await std::move(reading);
            if (response.is_error())
                co_return response.release_error();
            if (response->kind == ImapResponse::Kind::Continuation) {
                auto challenge = base64_decode(response->text);
                // An undecodable challenge closes the stream, so the session cannot be used
                // afterwards.
                if (!challenge) {
                    self.m_stream->close();
                    co_return ImapFailure { ImapFailure::Kind::Parse, "a challenge that is not base64" };
                }
                auto reply = base64_encode(answer(*challenge)) + "\r\n";
                auto replying = self.m_stream->write(std::move(reply));
                auto replied = co_await std::move(replying);
                if (replied.is_error())
                    co_return failure_from_stream(replied.error());
                continue;
            }
            if (response->kind == ImapResponse::Kind::Tagged && response->tag == tag) {
                if (response->keyword != "OK")
                    co_return refusal(response.value());
                co_return MailNothing {};
            }
            self.m_unsolicited.push_back(response.release_value());
        }
    };
    m_busy = true;
    m_capabilities_current = false;
    auto bounded = with_deadline(m_limits.command_limit, exchange_steps(*this, std::move(mechanism), std::move(responder)));
    auto outcome = co_await std::move(bounded);
    if (!outcome) {
        m_stream->close();
        co_return ImapFailure { ImapFailure::Kind::Timeout, "the server did not answer in time" };
    }
    m_busy = false;
    co_return std::move(*outcome);
}

// Returns the words of every CAPABILITY answer in order; read_response has already replaced the
// announced list from them.
asio::awaitable<ImapResult<std::vector<std::string>>> ImapSession::capability()
{
    Command command;
    command.add("CAPABILITY");
    auto running = run(std::move(command));
    auto responses = co_await std::move(running);
    if (responses.is_error())
        co_return responses.release_error();
    std::vector<std::string> capabilities;
    responses->pop_back();
    for (auto& response : responses.value()) {
        if (response.keyword == "CAPABILITY") {
            for (auto const& value : response.data)
                capabilities.push_back(value.text);
        } else {
            m_unsolicited.push_back(std::move(response));
        }
    }
    co_return capabilities;
}

// Sends LIST with both arguments quoted and reads each answer as attributes, delimiter, name, e.g.
// (\HasNoChildren) "/" INBOX. A NIL delimiter leaves delimiter unset. A name that is NIL or a
// list, or fewer than three values, fails the whole command.
asio::awaitable<ImapResult<std::vector<ImapListEntry>>> ImapSession::list(std::string reference, std::string pattern)
{
    auto quoted_reference = imap_quoted(reference);
    if (quoted_reference.is_error())
        co_return quoted_reference.release_error();
    auto quoted_pattern = imap_quoted(pattern);
    if (quoted_pattern.is_error())
        co_return quoted_pattern.release_error();
    Command command;
    command.add("LIST ").add(quoted_reference.value()).add(" ").add(quoted_pattern.value());
    auto running = run(std::move(command));
    auto responses = co_await std::move(running);
    if (responses.is_error())
        co_return responses.release_error();
    responses->pop_back();
    std::vector<ImapListEntry> entries;
    for (auto& response : responses.value()) {
        if (response.keyword != "LIST") {
            m_unsolicited.push_back(std::move(response));
            continue;
        }
        auto const& data = response.data;
        if (data.size() < 3 || data[0].kind != ImapValue::Kind::List || data[2].kind == ImapValue::Kind::List
            || data[2].kind == ImapValue::Kind::Nil)
            co_return ImapFailure { ImapFailure::Kind::Parse, "a LIST answer that could not be read" };
        ImapListEntry entry;
        for (auto const& attribute : data[0].items)
            entry.attributes.push_back(attribute.text);
        if (data[1].kind != ImapValue::Kind::Nil)
            entry.delimiter = data[1].text;
        entry.name = data[2].text;
        entries.push_back(std::move(entry));
    }
    co_return entries;
}

// A mailbox name goes quoted when it can; a name that cannot be quoted (it came from the
// server with line breaks or 8-bit bytes in it) goes as a literal, never raw.
static void add_mailbox(ImapSession::Command& command, std::string mailbox)
{
    // Quoting cannot fail past this test, because needs_literal already routes every name
    // containing CR or LF to a literal.
    if (needs_literal(mailbox)) {
        command.add_literal(std::move(mailbox));
        return;
    }
    command.add(imap_quoted(mailbox).release_value());
}

// Builds the mailbox status from the answers to SELECT or EXAMINE. EXISTS gives the message count,
// and the untagged OK codes UIDVALIDITY and UIDNEXT give those values. FETCH and EXPUNGE answers
// are kept for take_unsolicited, and other untagged answers such as FLAGS are not kept. The tagged
// OK is still in the list but fails the Untagged test.
asio::awaitable<ImapResult<ImapMailboxStatus>> ImapSession::open_mailbox(std::string verb, std::string mailbox)
{
    Command command;
    command.add(verb).add(" ");
    add_mailbox(command, std::move(mailbox));
    auto running = run(std::move(command));
    auto responses = co_await std::move(running);
    if (responses.is_error())
        co_return responses.release_error();
    ImapMailboxStatus status;
    for (auto& response : responses.value()) {
        if (response.keyword == "EXISTS" && response.number) {
            status.exists = *response.number;
        } else if (response.keyword == "OK" && response.kind == ImapResponse::Kind::Untagged) {
            if (auto const number = code_number(text::ascii_upper(response.code), "UIDVALIDITY"))
                status.uid_validity = number;
            if (auto const number = code_number(text::ascii_upper(response.code), "UIDNEXT"))
                status.uid_next = number;
        } else if (response.keyword == "FETCH" || response.keyword == "EXPUNGE") {
            m_unsolicited.push_back(std::move(response));
        }
    }
    co_return status;
}

asio::awaitable<ImapResult<ImapMailboxStatus>> ImapSession::examine(std::string mailbox)
{
    auto opening = open_mailbox("EXAMINE", std::move(mailbox));
    co_return co_await std::move(opening);
}

asio::awaitable<ImapResult<ImapMailboxStatus>> ImapSession::select(std::string mailbox)
{
    auto opening = open_mailbox("SELECT", std::move(mailbox));
    co_return co_await std::move(opening);
}

// Unlike add_mailbox, this only ever quotes, so a name with CR or LF is refused instead of being
// sent as a literal.
asio::awaitable<ImapVoid> ImapSession::create(std::string mailbox)
{
    auto quoted = imap_quoted(mailbox);
    if (quoted.is_error())
        co_return quoted.release_error();
    Command command;
    command.add("CREATE ").add(quoted.value());
    auto running = simple(std::move(command));
    co_return co_await std::move(running);
}

// Reads only the first group of each NAMESPACE answer, the personal one; a NIL group gives no
// entries. Each entry needs a string prefix and a string or NIL delimiter, otherwise the whole
// command fails.
asio::awaitable<ImapResult<std::vector<ImapNamespace>>> ImapSession::personal_namespaces()
{
    Command command;
    command.add("NAMESPACE");
    auto running = run(std::move(command));
    auto responses = co_await std::move(running);
    if (responses.is_error())
        co_return responses.release_error();
    responses->pop_back();
    std::vector<ImapNamespace> namespaces;
    ImapFailure const unreadable { ImapFailure::Kind::Parse, "a NAMESPACE answer that could not be read" };
    for (auto& response : responses.value()) {
        if (response.keyword != "NAMESPACE") {
            m_unsolicited.push_back(std::move(response));
            continue;
        }
        // (("prefix" "delimiter") ...) or NIL for the personal ones, then the other users' and the shared ones.
        if (response.data.empty() || response.data[0].kind == ImapValue::Kind::Nil)
            continue;
        if (response.data[0].kind != ImapValue::Kind::List)
            co_return unreadable;
        for (auto const& entry : response.data[0].items) {
            if (entry.kind != ImapValue::Kind::List || entry.items.size() < 2 || entry.items[0].kind != ImapValue::Kind::String
                || (entry.items[1].kind != ImapValue::Kind::String && entry.items[1].kind != ImapValue::Kind::Nil))
                co_return unreadable;
            ImapNamespace space { entry.items[0].text, std::nullopt };
            if (entry.items[1].kind == ImapValue::Kind::String)
                space.delimiter = entry.items[1].text;
            namespaces.push_back(std::move(space));
        }
    }
    co_return namespaces;
}

// The query is sent unquoted, and run refuses it if it holds CR or LF. Every value of a SEARCH
// answer must be a 32-bit number, so * SEARCH 4 9 adds 4 and 9.
asio::awaitable<ImapResult<std::vector<std::uint32_t>>> ImapSession::uid_search(std::string query)
{
    Command command;
    command.add("UID SEARCH ").add(query);
    auto running = run(std::move(command));
    auto responses = co_await std::move(running);
    if (responses.is_error())
        co_return responses.release_error();
    responses->pop_back();
    std::vector<std::uint32_t> uids;
    for (auto& response : responses.value()) {
        if (response.keyword != "SEARCH") {
            m_unsolicited.push_back(std::move(response));
            continue;
        }
        for (auto const& value : response.data) {
            auto const uid = value.number();
            if (!uid)
                co_return ImapFailure { ImapFailure::Kind::Parse, "a SEARCH answer that is not a number" };
            uids.push_back(*uid);
        }
    }
    co_return uids;
}

// Collects FETCH answers through claim as they arrive, keeping those that carry a UID. The claim
// refers to fetches and the session by reference, which stays valid because simple is awaited
// before this frame ends.
asio::awaitable<ImapResult<std::vector<ImapFetch>>> ImapSession::uid_fetch(std::string uid_set, std::string items)
{
    std::vector<ImapFetch> fetches;
    Command command;
    command.add("UID FETCH ").add(uid_set).add(" ").add(items);
    command.claim = [&](ImapResponse& response) {
        if (response.keyword != "FETCH")
            return Claim::NotMine;
        auto fetch = read_fetch(std::move(response));
        if (fetch.uid)
            fetches.push_back(std::move(fetch));
        else
            m_unsolicited.push_back(std::move(response));
        return Claim::Taken;
    };
    auto running = simple(std::move(command));
    auto done = co_await std::move(running);
    if (done.is_error())
        co_return done.release_error();
    co_return fetches;
}

// Hands each FETCH answer to sink as it is read instead of collecting them. When sink asks to
// stop, exchange closes the stream and fails with closed. stopped is checked first, so the caller
// sees Stopped rather than that failure; the session cannot be used after a stop.
asio::awaitable<ImapResult<FetchEnd>> ImapSession::uid_fetch_each(std::string uid_set, std::string items, ImapFetchSink sink)
{
    bool stopped = false;
    Command command;
    command.add("UID FETCH ").add(uid_set).add(" ").add(items);
    command.claim = [&stopped, sink = std::move(sink)](ImapResponse& response) {
        if (response.keyword != "FETCH")
            return Claim::NotMine;
        stopped = sink(read_fetch(std::move(response))) == FetchFlow::Stop;
        return stopped ? Claim::Stop : Claim::Taken;
    };
    auto running = simple(std::move(command));
    auto done = co_await std::move(running);
    if (stopped)
        co_return FetchEnd::Stopped;
    if (done.is_error())
        co_return done.release_error();
    co_return FetchEnd::Complete;
}

// Sends the mailbox, the optional flags and then the message as a literal. A NO or BAD becomes an
// Append failure without the server's text, and other failures pass through unchanged.
asio::awaitable<ImapVoid> ImapSession::append(std::string mailbox, std::string flags, std::string message)
{
    Command command;
    command.add("APPEND ");
    add_mailbox(command, std::move(mailbox));
    command.add(" ");
    // Flags are sent as given, followed by the space before the literal announcement.
    if (!flags.empty())
        command.add(flags).add(" ");
    command.add_literal(std::move(message));
    auto running = simple(std::move(command));
    auto appended = co_await std::move(running);
    if (appended.is_error()) {
        auto const kind = appended.error().kind;
        if (kind == ImapFailure::Kind::No || kind == ImapFailure::Kind::Bad)
            co_return ImapFailure { ImapFailure::Kind::Append, "could not append mail to mailbox" };
    }
    co_return appended;
}

// Shared by UID MOVE and UID COPY: the set is sent unquoted, and the mailbox goes quoted or as a
// literal.
asio::awaitable<ImapVoid> ImapSession::uid_transfer(std::string verb, std::string uid_set, std::string mailbox)
{
    Command command;
    command.add(verb).add(" ").add(uid_set).add(" ");
    add_mailbox(command, std::move(mailbox));
    auto running = simple(std::move(command));
    co_return co_await std::move(running);
}

asio::awaitable<ImapVoid> ImapSession::uid_move(std::string uid_set, std::string mailbox)
{
    auto moving = uid_transfer("UID MOVE", std::move(uid_set), std::move(mailbox));
    co_return co_await std::move(moving);
}

asio::awaitable<ImapVoid> ImapSession::uid_copy(std::string uid_set, std::string mailbox)
{
    auto copying = uid_transfer("UID COPY", std::move(uid_set), std::move(mailbox));
    co_return co_await std::move(copying);
}

asio::awaitable<ImapVoid> ImapSession::uid_store(std::string uid_set, std::string change)
{
    Command command;
    command.add("UID STORE ").add(uid_set).add(" ").add(change);
    auto running = simple(std::move(command));
    co_return co_await std::move(running);
}

asio::awaitable<ImapVoid> ImapSession::uid_expunge(std::string uid_set)
{
    Command command;
    command.add("UID EXPUNGE ").add(uid_set);
    auto running = simple(std::move(command));
    co_return co_await std::move(running);
}

// The stream is closed whatever the result. A closed failure counts as success, since the server
// may close before its tagged OK arrives.
asio::awaitable<ImapVoid> ImapSession::logout()
{
    Command command;
    command.add("LOGOUT");
    auto running = simple(std::move(command));
    auto result = co_await std::move(running);
    // The server closes after its BYE; some before the tagged OK arrives.
    m_stream->close();
    if (result.is_error() && result.error().kind == ImapFailure::Kind::Closed)
        co_return MailNothing {};
    co_return result;
}

}
