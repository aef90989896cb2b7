/*
 * Builds outgoing messages with build_email_message at a fixed time and id, then checks the bytes
 * two ways. expect_wire_safe scans the raw text for 7-bit bytes, CR LF line ends, lines of at most
 * 998 characters and the fixed headers in order. Parsed reads the message back through GMime to
 * compare header values, the transfer encoding and the decoded body. The same bytes also go
 * through read_message, so the writer and the app's own reader must agree. Further tests cover
 * refused addresses and ids, the one-line helpers, and message ids drawn from a random source
 * passed in as a function.
 */
#include <gtest/gtest.h>

#include <gmime/gmime.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "mail/message_reader.h"
#include "mail/outgoing.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;

// 2026-12-14T10:00:00Z
constexpr auto build_time = std::chrono::system_clock::time_point(std::chrono::seconds(1'797'242'400));
// Passed to every build; the Message-ID read back must equal it.
constexpr char const* message_id = "<0123456789abcdef01234567.welkinor@example.com>";

// Sets only the email and display name that these tests vary, on an otherwise default mailbox.
Mailbox mailbox(std::string email, std::optional<std::string> display_name = std::nullopt)
{
    Mailbox box;
    box.id = 3;
    box.config.email = std::move(email);
    box.config.display_name = std::move(display_name);
    return box;
}

// EXPECT rather than ASSERT: a failed build is reported with its display text and the test
// continues on an empty message, whose later checks then fail.
BuiltMessage build(Mailbox const& box, OutgoingEmail const& email)
{
    auto built = build_email_message(box, email, message_id, build_time);
    EXPECT_FALSE(built.is_error()) << (built.is_error() ? mail_error_display(built.error()) : "");
    return built.is_error() ? BuiltMessage {} : built.release_value();
}

// The message as GMime reads it back: raw header values and the decoded body text.
class Parsed {
public:
    // Wraps the bytes in a memory stream and parses one message. m_message stays null when parsing
    // fails, which ok() reports. Parser and stream are released right away; only the message
    // reference is kept.
    explicit Parsed(std::string const& bytes)
    {
        auto* const stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
        auto* const parser = g_mime_parser_new_with_stream(stream);
        m_message = g_mime_parser_construct_message(parser, nullptr);
        g_object_unref(parser);
        g_object_unref(stream);
    }
    // Releases the one reference held; copying is deleted so it is never released twice.
    ~Parsed()
    {
        if (m_message != nullptr)
            g_object_unref(m_message);
    }
    Parsed(Parsed const&) = delete;
    Parsed& operator=(Parsed const&) = delete;

    bool ok() const { return m_message != nullptr; }

    // The unfolded value; nothing when the header is absent.
    std::optional<std::string> header(char const* name) const
    {
        auto const* const value = g_mime_object_get_header(GMIME_OBJECT(m_message), name);
        if (value == nullptr)
            return std::nullopt;
        // A header may be stored folded over several lines; unfolding joins them so a long
        // References or encoded subject compares as one line.
        auto* const unfolded = g_mime_utils_header_unfold(value);
        std::string result(unfolded);
        g_free(unfolded);
        return result;
    }

    // Reads a header of the top-level MIME part; an absent header gives "", which the tests take
    // to mean the part has no Content-Transfer-Encoding.
    std::string part_header(char const* name) const
    {
        auto const* const value = g_mime_object_get_header(g_mime_message_get_mime_part(m_message), name);
        return value != nullptr ? value : "";
    }

    // The part's content with its transfer encoding undone, before any charset or line-end
    // conversion.
    std::string content() const
    {
        auto* const part = g_mime_message_get_mime_part(m_message);
        if (!GMIME_IS_PART(part))
            return "(not a part)";
        // The data wrapper undoes the transfer encoding as it writes into the memory stream, whose
        // bytes are copied out before the stream is released.
        auto* const stream = g_mime_stream_mem_new();
        g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(part)), stream);
        auto* const bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
        std::string result(reinterpret_cast<char const*>(bytes->data), bytes->len);
        g_object_unref(stream);
        return result;
    }

    // The decoded text with the wire's CR LF turned back into LF.
    std::string body() const
    {
        auto* const part = g_mime_message_get_mime_part(m_message);
        if (!GMIME_IS_TEXT_PART(part))
            return "(not a text part)";
        auto* const text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
        std::string result(text != nullptr ? text : "");
        g_free(text);
        std::string unix;
        // Drops only a CR directly followed by LF, so a lone CR in the text survives, as the "lone
        // CR" case expects.
        for (std::size_t i = 0; i < result.size(); ++i) {
            if (!(result[i] == '\r' && i + 1 < result.size() && result[i + 1] == '\n'))
                unix += result[i];
        }
        return unix;
    }

private:
    // Null until a parse succeeds; owned by this object.
    GMimeMessage* m_message { nullptr };
};

// What every built message must be, whatever went in: 7-bit, CR LF only, lines SMTP accepts,
// the fixed headers present and in order.
void expect_wire_safe(std::string const& bytes)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto const byte = static_cast<unsigned char>(bytes[i]);
        // Every byte must be below 0x80 and non-zero, and CR and LF may appear only as a CR LF
        // pair.
        ASSERT_LT(byte, 0x80u) << "8-bit byte at " << i;
        ASSERT_NE(byte, 0u) << "NUL at " << i;
        if (byte == '\r') {
            ASSERT_TRUE(i + 1 < bytes.size() && bytes[i + 1] == '\n') << "bare CR at " << i;
        }
        if (byte == '\n') {
            ASSERT_TRUE(i > 0 && bytes[i - 1] == '\r') << "bare LF at " << i;
        }
    }
    // Line lengths exclude the CR LF; the piece after the last break is checked too.
    std::size_t start = 0;
    while (start < bytes.size()) {
        auto const end = bytes.find("\r\n", start);
        auto const length = (end == std::string::npos ? bytes.size() : end) - start;
        ASSERT_LE(length, 998u) << "line at " << start;
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    // The head runs up to and including the CR LF that ends its last header line.
    auto const head = bytes.substr(0, bytes.find("\r\n\r\n") + 2);
    std::vector<std::size_t> positions;
    // The extra "\n" lets a header on the very first line match its "\n"-led pattern. Each
    // position must exceed the one before, so the five headers must appear in this order.
    for (auto const* name : { "\nFrom: ", "\nTo: ", "\nSubject: ", "\nMessage-ID: ", "\nContent-Type: " })
        positions.push_back(("\n" + head).find(name));
    for (std::size_t i = 0; i < positions.size(); ++i) {
        ASSERT_NE(positions[i], std::string::npos) << "header " << i << " missing in\n" << head;
        if (i > 0) {
            EXPECT_LT(positions[i - 1], positions[i]) << head;
        }
    }
    EXPECT_NE(head.find("\r\nMIME-Version: 1.0\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nDate: "), std::string::npos) << head;
}

// One build and what reading it back must show; an optional left empty means that header or name
// must be absent.
struct BuildCase {
    char const* name;
    Mailbox box;
    OutgoingEmail email;
    // Expected, as read back. The writer ends the last line of a body that goes out unencoded or
    // quoted-printable; base64 keeps the text exactly.
    std::optional<std::string> from_name;
    char const* subject;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> references;
    std::string body;
};

TEST(OutgoingMessage, BuiltMessagesReadBackAsWritten)
{
    // A 3000-character body line must still reach the wire with no line over 998 characters, and a
    // long non-ASCII subject must fold.
    std::string const long_line(3000, 'w');
    std::string const long_subject = "Grüße aus Köln: Rückfrage über Säumniszuschläge, Gebühren für März, Fälligkeit für Bürogeräte, Zuschüsse";
    // A reply gets "Re: " unless its subject already starts with "re:" in any case; "Re : Fwd:
    // Plan" still gains one. References lists the given ids angle-wrapped, adding the answered id
    // at the end unless present; without an answered id neither threading header is written.
    // Subject, recipient and display name collapse to one line, and non-UTF-8 bytes read back as
    // U+FFFD.
    std::vector<BuildCase> const cases {
        { "plain new message", mailbox("ann@example.com"),
            { "bob@example.com", "Hello", "Line one\r\nLine two\n", {}, std::nullopt },
            std::nullopt, "Hello", std::nullopt, std::nullopt, "Line one\nLine two\n" },
        { "reply gets Re: and both threading headers", mailbox("ann@example.com", "Ann Example"),
            { "bob@example.com", "Lunch", "Yes.", { "<first@example.com>", "second@example.com" }, "third@example.com" },
            "Ann Example", "Re: Lunch", "<third@example.com>",
            "<first@example.com> <second@example.com> <third@example.com>", "Yes.\n" },
        { "answered id already among the references stays in its place", mailbox("ann@example.com"),
            { "bob@example.com", "re:Lunch", "x", { " <a@x>", "<<b@x>>", "c@x" }, "<b@x>" },
            std::nullopt, "re:Lunch", "<b@x>", "<a@x> <b@x> <c@x>", "x\n" },
        { "references without an answered id set nothing", mailbox("ann@example.com"),
            { "bob@example.com", "Re: Status", "x", { "<a@x>" }, std::nullopt },
            std::nullopt, "Re: Status", std::nullopt, std::nullopt, "x\n" },
        { "reply prefixes other prefixes", mailbox("ann@example.com"),
            { "bob@example.com", "Re : Fwd: Plan", "x", {}, "<p@x>" },
            std::nullopt, "Re: Re : Fwd: Plan", "<p@x>", "<p@x>", "x\n" },
        // "Re: "; white space at the end of a header value does not survive reading.
        { "reply with an empty subject gets the prefix alone", mailbox("ann@example.com"),
            { "bob@example.com", " ", "x", {}, "<p@x>" },
            std::nullopt, "Re:", "<p@x>", "<p@x>", "x\n" },
        { "reply keeps RE: in capitals", mailbox("ann@example.com"),
            { "bob@example.com", "RE:Budget", "x", {}, "<p@x>" },
            std::nullopt, "RE:Budget", "<p@x>", "<p@x>", "x\n" },
        { "subject and recipient on one line", mailbox("ann@example.com"),
            { "  bob@example.com \r\n", "Quarterly\r\n  report\tnow ", "x", {}, std::nullopt },
            std::nullopt, "Quarterly report now", std::nullopt, std::nullopt, "x\n" },
        { "non-ASCII name, subject and body", mailbox("zoe@example.com", "Zoë Baker"),
            { "bob@example.com", "Grüße aus Köln €", "Grüße aus Köln, 5 €\nÇa va ?", {}, std::nullopt },
            "Zoë Baker", "Grüße aus Köln €", std::nullopt, std::nullopt, "Grüße aus Köln, 5 €\nÇa va ?" },
        { "display name with specials", mailbox("ann@example.com", "Smith, Ann \"AJ\" <boss>"),
            { "bob@example.com", "Hi", "x", {}, std::nullopt },
            "Smith, Ann \"AJ\" <boss>", "Hi", std::nullopt, std::nullopt, "x\n" },
        { "line break in the display name cannot add a header", mailbox("ann@example.com", "Ann\r\nBcc: eve@example.com"),
            { "bob@example.com", "Hi", "x", {}, std::nullopt },
            "Ann Bcc: eve@example.com", "Hi", std::nullopt, std::nullopt, "x\n" },
        { "lone CR stays in the text but not on the wire", mailbox("ann@example.com"),
            { "bob@example.com", "CR", "a\rb\r\nc", {}, std::nullopt },
            std::nullopt, "CR", std::nullopt, std::nullopt, "a\rb\nc\n" },
        { "long line", mailbox("ann@example.com"),
            { "bob@example.com", "Long", long_line, {}, std::nullopt },
            std::nullopt, "Long", std::nullopt, std::nullopt, long_line + "\n" },
        // The builder folds a long subject into several base64 words, each padded on its own.
        { "long non-ASCII subject", mailbox("ann@example.com"),
            { "bob@example.com", long_subject, "x", {}, std::nullopt },
            std::nullopt, long_subject.c_str(), std::nullopt, std::nullopt, "x\n" },
        { "broken bytes", mailbox("ann@example.com", "An\xffn"),
            { "bob@example.com", "By\xfftes", "a b\xff", {}, std::nullopt },
            "An\uFFFDn", "By\uFFFDtes", std::nullopt, std::nullopt, "a b\uFFFD" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const built = build(c.box, c.email);
        // The raw bytes must pass the wire checks before GMime or read_message look at them.
        expect_wire_safe(built.bytes);
        Parsed const parsed(built.bytes);
        ASSERT_TRUE(parsed.ok()) << built.bytes;
        // built.from and built.to hold the bare addresses, apart from the headers.
        EXPECT_EQ(built.from.text(), c.box.config.email);
        EXPECT_EQ(built.to.text(), "bob@example.com");
        EXPECT_EQ(parsed.header("To"), "bob@example.com");
        EXPECT_EQ(parsed.header("Message-ID"), message_id);
        EXPECT_EQ(parsed.header("In-Reply-To"), c.in_reply_to);
        EXPECT_EQ(parsed.header("References"), c.references);
        // The "Bcc:" carried in by a display name must never become a header of its own.
        EXPECT_EQ(parsed.header("Bcc"), std::nullopt);
        EXPECT_EQ(parsed.body(), c.body);

        // Our own reader sees the same message.
        auto const read = read_message(1, built.bytes, FetchedPart::Whole);
        EXPECT_EQ(read.subject, c.subject);
        EXPECT_EQ(read.from_address, c.box.config.email);
        // The fixed build time must read back as this UTC date.
        EXPECT_EQ(read.date, "2026-12-14T10:00:00Z");
        EXPECT_EQ(read.message_id, message_id);
        EXPECT_EQ(read.from_name, c.from_name);
    }
}

TEST(OutgoingMessage, TextPartsUseASevenBitEncoding)
{
    struct Case {
        std::string body;
        std::vector<std::string> allowed;
    };
    // An allowed entry of "" means no Content-Transfer-Encoding header at all. Short ASCII lines
    // go out unencoded, while non-ASCII text or a 1200-character line may take either 7-bit
    // encoding.
    std::vector<std::string> const encoded { "quoted-printable", "base64" };
    for (auto const& c : std::vector<Case> {
             { "Plain short lines.\nNothing else.", { "" } },
             { "Hello from Köln, see you at the meeting tomorrow.", encoded },
             { "ÄÖÜßéèàçñ€€€€€€€€€€€€€€€€€€€€€€€€€€", encoded },
             { std::string(1200, 'x'), encoded },
             // ASCII, but a lone CR must not reach the wire bare.
             { "a\rb", { "quoted-printable" } },
         }) {
        auto const built = build(mailbox("ann@example.com"), { "bob@example.com", "s", c.body, {}, std::nullopt });
        Parsed const parsed(built.bytes);
        auto const encoding = parsed.part_header("Content-Transfer-Encoding");
        EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), encoding), c.allowed.end()) << c.body.substr(0, 20) << ": " << encoding;
    }
}

TEST(OutgoingMessage, TextIsCrLfUnderEveryEncoding)
{
    struct Case {
        std::string body;
        char const* encoding;
        std::string content;
    };
    // content() is compared after the transfer encoding is undone. LF becomes CR LF under every
    // encoding; quoted-printable and unencoded bodies gain a final CR LF, while base64 keeps the
    // end as given.
    for (auto const& c : std::vector<Case> {
             { "Grüße,\nÄÖÜ äöü €€€\n\nÇa va ?", "base64", "Grüße,\r\nÄÖÜ äöü €€€\r\n\r\nÇa va ?" },
             { "Grüße\r\nüber € \r\nß", "base64", "Grüße\r\nüber € \r\nß" },
             // A lone CR is not a line break and stays alone.
             { "ÄÖÜ€€\rÄÖÜ€€\n", "base64", "ÄÖÜ€€\rÄÖÜ€€\r\n" },
             { "Hello from Köln,\nsee you.", "quoted-printable", "Hello from Köln,\r\nsee you.\r\n" },
             { "Plain\nlines", "", "Plain\r\nlines\r\n" },
         }) {
        SCOPED_TRACE(c.body);
        auto const built = build(mailbox("ann@example.com"), { "bob@example.com", "s", c.body, {}, std::nullopt });
        Parsed const parsed(built.bytes);
        // Here the encoding is exact: the mostly non-ASCII texts get base64, the mostly ASCII one
        // quoted-printable.
        EXPECT_EQ(parsed.part_header("Content-Transfer-Encoding"), c.encoding);
        EXPECT_EQ(parsed.content(), c.content);
    }
}

TEST(OutgoingMessage, AddressesGoIntoTheHeadersAsWritten)
{
    struct Case {
        std::string sender;
        std::optional<std::string> display_name;
        std::string to;
        char const* from_header;
    };
    // Punycode domains, mixed case and an address literal go into From and To exactly as written.
    // Only the display name is encoded, as a UTF-8 encoded word before the angle-bracketed
    // address.
    for (auto const& c : std::vector<Case> {
             // GMime reads this label as a Unicode character that its IDN library does not
             // turn back into "xn--" form.
             { "ann@xn--pld.com", std::nullopt, "bob@xn--pld.com", "ann@xn--pld.com" },
             { "ann@xn--bcher-kva.example", "Zoë", "bob@xn--bcher-kva.example", "=?UTF-8?b?Wm/Dqw==?= <ann@xn--bcher-kva.example>" },
             { "Ann@Xn--Bcher-Kva.Example", std::nullopt, "Bob@XN--PLD.COM", "Ann@Xn--Bcher-Kva.Example" },
             { "ann@sub.xn--pld.xn--bcher-kva.com", std::nullopt, "bob@[192.0.2.1]", "ann@sub.xn--pld.xn--bcher-kva.com" },
         }) {
        SCOPED_TRACE(c.sender);
        auto const built = build(mailbox(c.sender, c.display_name), { c.to, "s", "b", {}, std::nullopt });
        expect_wire_safe(built.bytes);
        // The leading CR LF lets a header on the first line match the same "\r\n"-framed pattern
        // as the rest.
        auto const lines = "\r\n" + built.bytes;
        EXPECT_NE(lines.find("\r\nFrom: " + std::string(c.from_header) + "\r\n"), std::string::npos) << built.bytes;
        EXPECT_NE(lines.find("\r\nTo: " + c.to + "\r\n"), std::string::npos) << built.bytes;
        EXPECT_EQ(built.from.text(), c.sender);
        EXPECT_EQ(built.to.text(), c.to);
    }
}

TEST(OutgoingMessage, CrLfAndLfBodiesGiveTheSameBytes)
{
    // Line ends are made uniform before encoding, so the CR LF body and its LF twin build
    // identical bytes for the same id and time.
    auto const crlf = build(mailbox("ann@example.com"), { "bob@example.com", "s", "one\r\ntwo\r\n\r\nthree é", {}, std::nullopt });
    auto const lf = build(mailbox("ann@example.com"), { "bob@example.com", "s", "one\ntwo\n\nthree é", {}, std::nullopt });
    EXPECT_EQ(crlf.bytes, lf.bytes);
}

TEST(OutgoingMessage, RefusalsNameTheFaultyAddress)
{
    struct Case {
        std::string sender;
        std::string to;
        char const* expected;
    };
    // Sender faults say "valid sender address". A recipient that is empty, named, a list or holds
    // a line break says "not a single valid email address"; one malformed single address says "not
    // a valid email address". The recipient is quoted after collapsing, the sender as given,
    // leading space included.
    for (auto const& c : std::vector<Case> {
             { "no-at-sign", "bob@example.com", "'no-at-sign' is not a valid sender address" },
             { " ann@example.com", "bob@example.com", "' ann@example.com' is not a valid sender address" },
             { "ann@example.com", "", "'' is not a single valid email address" },
             { "ann@example.com", "  \r\n ", "'' is not a single valid email address" },
             { "ann@example.com", "Bob <bob@example.com>", "'Bob <bob@example.com>' is not a single valid email address" },
             { "ann@example.com", "a@example.com,\r\n b@example.com", "'a@example.com, b@example.com' is not a single valid email address" },
             { "ann@example.com", "bob@example.com\r\nBcc: eve@example.com", "'bob@example.com Bcc: eve@example.com' is not a single valid email address" },
             { "ann@example.com", "bob@@example.com", "'bob@@example.com' is not a valid email address" },
             { "ann@example.com", "bo(b@example.com", "'bo(b@example.com' is not a valid email address" },
             { "ann@example.com", "bob@exa_mple.com", "'bob@exa_mple.com' is not a valid email address" },
             // One plain address, but not one a message header or SMTP carries as written.
             { "ann@example.com", "ann@bücher.de", "'ann@bücher.de' is not a valid email address" },
             { "ann@example.com", "jörg@example.com", "'jörg@example.com' is not a valid email address" },
             { "ann@bücher.de", "bob@example.com", "'ann@bücher.de' is not a valid sender address" },
             // The sender is checked first.
             { "bad", "also bad", "'bad' is not a valid sender address" },
         }) {
        // Called directly rather than through build(), since every case here must fail.
        auto const built = build_email_message(mailbox(c.sender), { c.to, "s", "b", {}, std::nullopt }, message_id, build_time);
        ASSERT_TRUE(built.is_error()) << c.to;
        EXPECT_EQ(built.error(), MailError::other(c.expected));
    }
}

TEST(OutgoingMessage, MessageIdsThatCannotGoOnTheWireAreRefused)
{
    // This id is 1514 characters, so the In-Reply-To line runs past 998 and the build is refused
    // rather than writing an overlong line.
    auto const long_id = "<" + std::string(1500, 'r') + "@example.com>";
    OutgoingEmail email { "bob@example.com", "s", "b", {}, long_id };
    auto const built = build_email_message(mailbox("ann@example.com"), email, message_id, build_time);
    ASSERT_TRUE(built.is_error());
    EXPECT_EQ(built.error(), MailError::other("could not build the message: a line of the message is longer than 998 characters"));

    // 1 + 900 + 12 = 914 characters; with "In-Reply-To: " the line is 927, and with "References: "
    // 926, both within 998.
    email.in_reply_to = "<" + std::string(900, 'r') + "@example.com>";
    EXPECT_FALSE(build_email_message(mailbox("ann@example.com"), email, message_id, build_time).is_error());

    // Ids are ASCII; one that is not cannot be written into a 7-bit header.
    email.in_reply_to = "<caf\xc3\xa9@example.com>";
    auto const accented = build_email_message(mailbox("ann@example.com"), email, message_id, build_time);
    ASSERT_TRUE(accented.is_error());
    EXPECT_EQ(accented.error(), MailError::other("could not build the message: the message holds a byte that is not 7-bit text"));
}

TEST(OutgoingMessage, OneLineHelpers)
{
    // Trims and turns each run of white space into one blank, including line breaks, no-break
    // space, em space and line separator. Invalid bytes pass through unchanged.
    for (auto const& [input, expected] : std::vector<std::pair<std::string, std::string>> {
             { "  a \t b\r\n\r\nc  ", "a b c" },
             { "\u00a0no\u2003break\u2028", "no break" },
             { "", "" },
             { " \n ", "" },
             { "é\xff é", "é\xff é" },
         }) {
        EXPECT_EQ(collapse_whitespace(input), expected) << input;
    }
    // Trims white space and any angle brackets around the id, then adds exactly one pair; empty
    // input gives "<>".
    for (auto const& [input, expected] : std::vector<std::pair<std::string, std::string>> {
             { "a@x", "<a@x>" },
             { "<a@x>", "<a@x>" },
             { " <<a@x>> \r\n", "<a@x>" },
             { "", "<>" },
         }) {
        EXPECT_EQ(angle_wrap(input), expected) << input;
    }
}

TEST(OutgoingMessage, MessageIdsComeFromTheRandomSource)
{
    // Writes i × 17 into byte i, so 12 bytes give 00, 11, 22 … bb, and the id's 24 hex digits read
    // 00112233445566778899aabb.
    auto const counting = [](void* buffer, std::size_t length) -> ssize_t {
        auto* const bytes = static_cast<std::uint8_t*>(buffer);
        for (std::size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 17);
        return static_cast<ssize_t>(length);
    };
    // The domain is whatever follows the last '@' of the sender, and "welkinor.local" when there
    // is none.
    EXPECT_EQ(new_message_id("ann@example.com", counting).value(), "<00112233445566778899aabb.welkinor@example.com>");
    EXPECT_EQ(new_message_id("odd@name@mail.example", counting).value(), "<00112233445566778899aabb.welkinor@mail.example>");
    EXPECT_EQ(new_message_id("no-at-sign", counting).value(), "<00112233445566778899aabb.welkinor@welkinor.local>");

    // A source returning -1 with errno set makes new_message_id return an error.
    auto const failing = [](void*, std::size_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    EXPECT_TRUE(new_message_id("ann@example.com", failing).is_error());

    // Without a source argument fresh bytes are drawn, so two ids differ yet both keep the
    // 24-hex-digit form.
    auto const first = new_message_id("ann@example.com").value();
    auto const second = new_message_id("ann@example.com").value();
    EXPECT_TRUE(std::regex_match(first, std::regex("<[0-9a-f]{24}\\.welkinor@example\\.com>"))) << first;
    EXPECT_NE(first, second);
}

}
}
