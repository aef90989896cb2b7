#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ostream>
#include <string>

#include "core/text.h"
#include "mail/message_reader.h"
#include "support/files.h"

namespace welkinor {

// Failures show the whole record, field by field.
void PrintTo(ReadMessage const& m, std::ostream* out)
{
    auto const optional = [](std::optional<std::string> const& value) { return value ? "\"" + *value + "\"" : std::string("(none)"); };
    *out << "\n  uid " << m.uid << "\n  from_address " << optional(m.from_address) << "\n  from_name "
         << optional(m.from_name) << "\n  reply_to " << optional(m.reply_to) << "\n  subject \"" << m.subject
         << "\"\n  date " << optional(m.date) << "\n  message_id " << optional(m.message_id) << "\n  references ["
         << fmt::format("{}", fmt::join(m.references, ", ")) << "]\n  text \"" << m.text << "\"\n  body_head \""
         << m.body_head << "\"\n  attachments [" << fmt::format("{}", fmt::join(m.attachments, ", "))
         << "]\n  precedence " << optional(m.precedence) << "\n  list_unsubscribe " << m.list_unsubscribe
         << " list_id " << m.list_id << " unsubscribe_in_text " << m.unsubscribe_in_text << " auto_submitted "
         << m.auto_submitted << "\n";
}

namespace {

std::string fixture(std::string const& name)
{
    auto bytes = testing::read_file_bytes(std::string(WELKINOR_MAIL_FIXTURES) + "/" + name);
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

ReadMessage record(std::uint32_t uid)
{
    ReadMessage m;
    m.uid = uid;
    return m;
}

struct FixtureCase {
    char const* file;
    FetchedPart part;
    ReadMessage expected;
};

std::vector<FixtureCase> fixture_cases()
{
    std::vector<FixtureCase> cases;

    {
        auto m = record(11);
        m.from_address = "renee@example.org";
        m.from_name = "Renée Dupré";
        m.reply_to = "billing@example.org";
        m.subject = "Café à Paris";
        m.date = "2024-01-02T09:05:00+01:00";
        m.message_id = "<latin1.1@example.org>";
        m.text = "Bonjour, le café est prêt à midi.\n"
                 "Merci beaucoup pour l'invitation, ça me fait très plaisir et je viendrai.\n"
                 "\n"
                 "À bientôt";
        m.body_head = "Bonjour, le café est prêt à midi.\r\n"
                      "Merci beaucoup pour l'invitation, ça me fait très plaisir et je viendrai.\r\n"
                      "\r\n> Vous venez ?\r\n> Oui ?\r\n\r\nÀ bientôt\r\n\r\n\r\n-- \r\nRenée\r\n";
        cases.push_back({ "quoted_printable_latin1.eml", FetchedPart::Whole, m });
    }
    {
        auto m = record(12);
        m.from_address = "no-reply@news.example.net";
        m.from_name = "News Room";
        m.subject = "Café news";
        m.date = "2024-01-03T18:00:00Z";
        m.message_id = "<news-42@news.example.net>";
        // Title, style and script are not text; the footer after the signature rule is cut from
        // the text but still seen by the unsubscribe search.
        m.text = "Café news & more\n\nFresh beans\u00a0arrived.\nCome by.\n\nPrice 4 €\n\nRead online";
        m.body_head = m.text + "\n\n--\nThe team\n\nClick here to unsubscribe.";
        m.precedence = "Bulk";
        m.list_unsubscribe = true;
        m.list_id = true;
        m.unsubscribe_in_text = true;
        cases.push_back({ "base64_utf8_html_newsletter.eml", FetchedPart::Whole, m });
    }
    {
        auto m = record(13);
        m.from_address = "bob@example.com";
        m.from_name = "Bob Stone";
        m.subject = "Lunch on Friday";
        m.date = "2024-01-05T11:30:00-05:00";
        m.message_id = "<alt-7@example.com>";
        m.references = { "<first@example.com>", "<second@example.com>", "<third@example.com>" };
        // The plain alternative comes first, so it is the body; the wrapped reply header ends it.
        m.text = "Shall we meet at noon?";
        m.body_head = "Shall we meet at noon?\r\n\r\nOn Thu, 4 Jan 2024, you\r\nwrote:\r\n> Lunch?";
        cases.push_back({ "multipart_alternative.eml", FetchedPart::Whole, m });
    }
    {
        auto m = record(14);
        m.from_address = "carla@example.com";
        m.from_name = "Carla";
        m.subject = "The files";
        m.date = "2024-01-08T08:00:00Z";
        m.message_id = "<files-1@example.com>";
        m.text = "Both files attached.";
        m.body_head = "Both files attached.";
        // A continued, percent-encoded UTF-8 filename; the disposition's filename wins over the
        // type's name, and a text part marked as an attachment is not the body.
        m.attachments = { "résumé final.pdf", "notes.txt" };
        cases.push_back({ "rfc2231_filename.eml", FetchedPart::Whole, m });
    }
    {
        auto m = record(15);
        m.from_address = "accounts@example.com";
        m.subject = "Rechnung";
        m.date = "2024-01-09T10:00:00+01:00";
        m.message_id = "<name-only@example.com>";
        m.text = "Anbei die Rechnung.";
        m.body_head = "Anbei die Rechnung.";
        // The picture without any name is left out.
        m.attachments = { "Rechnung März.pdf" };
        cases.push_back({ "name_only_attachment.eml", FetchedPart::Whole, m });
    }
    {
        auto m = record(16);
        m.from_address = "second@example.com";
        m.from_name = "Second";
        m.subject = "the second subjëct";
        m.date = "2024-01-03T10:00:00+02:00";
        m.message_id = "<dup-2@example.com>";
        m.text = "Body.";
        m.body_head = "Body.\r\n";
        cases.push_back({ "duplicate_subject.eml", FetchedPart::Whole, m });
    }
    {
        auto m = record(17);
        m.from_address = "robot@example.com";
        m.subject = "Odd id";
        m.message_id = "<double@example.com>";
        m.references = { "<a@example.com>", "<b@example.com>" };
        m.text = "Hello.";
        m.body_head = "Hello.\r\n";
        m.auto_submitted = true;
        cases.push_back({ "doubled_bracket_message_id.eml", FetchedPart::Whole, m });
    }
    for (auto const& [file, date] : std::vector<std::pair<char const*, std::optional<std::string>>> {
             { "date_plus_0100.eml", "2024-01-02T09:05:00+01:00" },
             { "date_plus_0000.eml", "2024-01-02T09:05:00Z" },
             { "date_minus_0930.eml", "2024-01-02T09:05:00-09:30" },
             { "date_garbage.eml", std::nullopt },
         }) {
        auto m = record(18);
        m.from_address = "d@example.com";
        m.subject = "Dated";
        m.date = date;
        m.text = "x";
        m.body_head = "x\r\n";
        cases.push_back({ file, FetchedPart::Whole, m });
    }
    {
        auto m = record(19);
        m.from_address = "big@example.com";
        m.from_name = "Big Sender";
        m.subject = "A very large file";
        m.date = "2024-01-11T12:00:00Z";
        m.message_id = "<big-file@example.com>";
        m.text = header_only_text;
        m.precedence = "list";
        m.list_id = true;
        cases.push_back({ "header_only.eml", FetchedPart::HeaderOnly, m });
    }
    {
        auto m = record(21);
        m.from_address = "zoe@example.com";
        // Adjacent encoded words are decoded one by one, whatever padding ends them: in the
        // display name, the folded subject and both kinds of attachment name. A character whose
        // bytes are split over two words comes out whole.
        m.from_name = "Zoë Baker";
        m.subject = "Grüße aus Köln und Bonn";
        m.date = "2024-01-09T10:00:00Z";
        m.message_id = "<split-words@example.com>";
        m.text = "The summary is attached.";
        m.body_head = "The summary is attached.";
        m.attachments = { "Jahresübersicht 2024.pdf", "café menü.png" };
        cases.push_back({ "split_encoded_words.eml", FetchedPart::Whole, m });
    }
    {
        auto m = record(22);
        m.from_address = "ann@example.com";
        m.from_name = "Ann";
        m.subject = "Re: Plan";
        m.date = "2024-01-10T08:00:00Z";
        m.message_id = "<bare-refs@example.com>";
        // Ids without brackets neither end the list nor get lost; the comment and the word
        // without an "@" are not ids.
        m.references = { "<bare-first@example.com>", "<second@example.com>", "<third@example.com>", "<fourth@example.com>" };
        m.text = "Agreed.";
        m.body_head = "Agreed.\r\n";
        cases.push_back({ "bare_references.eml", FetchedPart::Whole, m });
    }
    {
        auto m = record(20);
        m.subject = unreadable_message_subject;
        cases.push_back({ "garbage_bytes.eml", FetchedPart::Whole, m });
    }
    return cases;
}

TEST(MessageReader, FixturesGiveTheirRecords)
{
    for (auto const& c : fixture_cases()) {
        SCOPED_TRACE(c.file);
        auto const raw = fixture(c.file);
        EXPECT_EQ(read_message(c.expected.uid, raw, c.part), c.expected);
    }
}

// A header block of the same shape as a whole read, and a whole read of a message whose body
// is unreadable, differ only in body-derived fields.
TEST(MessageReader, HeaderOnlyReadIgnoresAnyBodyBytes)
{
    auto const raw = fixture("base64_utf8_html_newsletter.eml");
    auto const whole = read_message(3, raw, FetchedPart::Whole);
    auto const header_only = read_message(3, raw, FetchedPart::HeaderOnly);
    EXPECT_EQ(header_only.text, header_only_text);
    EXPECT_EQ(header_only.body_head, "");
    EXPECT_FALSE(header_only.unsubscribe_in_text);
    auto same = whole;
    same.text = header_only.text;
    same.body_head = header_only.body_head;
    same.unsubscribe_in_text = false;
    EXPECT_EQ(header_only, same);
}

TEST(MessageReader, UnreadableInputsGiveThePlaceholderRecord)
{
    auto expected = record(5);
    expected.subject = unreadable_message_subject;
    for (std::string const& raw : { std::string(), std::string("just a line of text\nand another\n"),
             std::string("\0\0\0", 3), std::string("\xff\xfe\xfd") }) {
        EXPECT_EQ(read_message(5, raw, FetchedPart::Whole), expected) << raw;
        EXPECT_EQ(read_message(5, raw, FetchedPart::HeaderOnly), expected) << raw;
    }
}

std::string plain_message(std::string const& headers, std::string const& body)
{
    return "From: a@example.com\r\nSubject: s\r\n" + headers + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

TEST(MessageReader, AutoSubmittedIsSetByEveryValueButNo)
{
    struct Case {
        char const* headers;
        bool expected;
    };
    for (auto const& c : std::vector<Case> {
             { "", false },
             { "Auto-Submitted: auto-generated\r\n", true },
             { "Auto-Submitted: auto-replied\r\n", true },
             { "auto-submitted:   NO  \r\n", false },
             { "Auto-Submitted: nO\r\n", false },
             { "Auto-Submitted: no thanks\r\n", true },
             { "Auto-Submitted:\r\n", true },
         }) {
        EXPECT_EQ(read_message(1, plain_message(c.headers, "x"), FetchedPart::Whole).auto_submitted, c.expected) << c.headers;
    }
}

TEST(MessageReader, UnsubscribeWordingCountsOnlyInTheLast2500Characters)
{
    // "é" is two bytes: the window is counted in characters, not bytes.
    std::string const filler(2600, 'x');
    auto const accented = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += "é";
        return text;
    };
    struct Case {
        std::string body;
        bool expected;
    };
    for (auto const& c : std::vector<Case> {
             { "Unsubscribe here\n" + filler, false },
             { filler + "\nTo unsubscribe, reply STOP.", true },
             // 2500 characters (4991 bytes): the whole body is the tail.
             { "Afmelden " + accented(2491), true },
             // One character more pushes the word's first letter out of the tail.
             { "Afmelden " + accented(2492), false },
             { "", false },
         }) {
        SCOPED_TRACE(c.body.substr(0, 20));
        EXPECT_EQ(read_message(1, plain_message("", c.body), FetchedPart::Whole).unsubscribe_in_text, c.expected);
    }
}

TEST(MessageReader, BodyHeadIsTheFirst1500CharactersBeforeCutting)
{
    // Starts with an end marker: nothing readable, but the head keeps the start of the body.
    std::string body = "-----Original Message-----\n";
    for (int i = 0; i < 800; ++i)
        body += "ü€";
    auto const m = read_message(1, plain_message("", body), FetchedPart::Whole);
    EXPECT_EQ(m.text, "");
    EXPECT_EQ(text::code_point_length(m.body_head), 1500u);
    EXPECT_TRUE(text::is_valid_utf8(m.body_head));
    EXPECT_TRUE(body.starts_with(m.body_head));
}

TEST(MessageReader, OnlyPlainTextOrHtmlMakesABody)
{
    auto const calendar = "From: a@example.com\r\nSubject: Meeting\r\nContent-Type: text/calendar\r\n\r\nBEGIN:VCALENDAR\r\n";
    auto const m = read_message(1, calendar, FetchedPart::Whole);
    EXPECT_EQ(m.subject, "Meeting");
    EXPECT_EQ(m.text, "");
    EXPECT_EQ(m.body_head, "");

    // An enclosed message's headers and text are not the top-level message's.
    auto const forwarded = "From: a@example.com\r\nSubject: Outer\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                           "--b\r\nContent-Type: message/rfc822\r\n\r\n"
                           "From: inner@example.com\r\nSubject: Inner\r\nMessage-ID: <inner@x>\r\n\r\nInner text\r\n"
                           "--b--\r\n";
    auto const outer = read_message(2, forwarded, FetchedPart::Whole);
    EXPECT_EQ(outer.subject, "Outer");
    EXPECT_EQ(outer.from_address, "a@example.com");
    EXPECT_EQ(outer.message_id, std::nullopt);
    EXPECT_EQ(outer.text, "");
}

TEST(MessageReader, EncodedWordsAreDecodedOneByOne)
{
    struct Case {
        char const* subject;
        char const* expected;
    };
    for (auto const& c : std::vector<Case> {
             { "=?UTF-8?B?SGk=?= =?UTF-8?B?VGhlcmU=?=", "HiThere" },
             { "=?UTF-8?B?SGk=?=\r\n =?UTF-8?B?VGhlcmU=?=", "HiThere" },
             // Text between the words is kept, with its spaces.
             { "=?UTF-8?B?SGk=?= and =?UTF-8?B?VGhlcmU=?=", "Hi and There" },
             // Words of two charsets, each decoded by its own.
             { "=?ISO-8859-1?Q?caf=E9?= =?UTF-8?B?IGLDpHI=?=", "café bär" },
             // "é" split between two words, in either encoding.
             { "=?UTF-8?Q?caf=C3?= =?UTF-8?Q?=A9?=", "café" },
             { "=?UTF-8?B?Y2Fmww==?= =?UTF-8?B?qQ==?=", "café" },
             { "=?UTF-8?B?SGk=?=", "Hi" },
             { "Plain =?UTF-8?B?unclosed", "Plain =?UTF-8?B?unclosed" },
             { "=?UTF-8?B?" "?= =?UTF-8?B?SGk=?=", "Hi" },
         }) {
        auto const raw = fmt::format("From: a@example.com\r\nSubject: {}\r\n\r\nx\r\n", c.subject);
        EXPECT_EQ(read_message(1, raw, FetchedPart::Whole).subject, c.expected) << c.subject;
    }
}

TEST(MessageReader, GroupsAndUnparsableAddressesGiveNoAddress)
{
    auto const raw = "From: undisclosed-recipients:;\r\nReply-To: @@@\r\nSubject: s\r\n\r\nx\r\n";
    auto const m = read_message(1, raw, FetchedPart::Whole);
    // A group is an entry with a name and no address of its own.
    EXPECT_EQ(m.from_name, "undisclosed-recipients");
    EXPECT_EQ(m.from_address, std::nullopt);
    EXPECT_EQ(m.reply_to, std::nullopt);
}

// Addresses as written. The parser shows an "xn--" domain in Unicode, which no
// send accepts; the record keeps the ASCII form the header wrote (letter case too), and an
// address written in Unicode stays in Unicode.
TEST(MessageReader, AddressesStayAsWrittenWithTheirAsciiDomains)
{
    struct Case {
        char const* from;
        char const* reply_to;
        std::optional<std::string> from_address;
        std::optional<std::string> from_name;
        std::optional<std::string> reply_address;
    };
    Case const cases[] {
        { "=?UTF-8?Q?J=C3=B6rg_M=C3=BCller?= <info@xn--mller-kva.de>", "Billing <billing@Shop.XN--MLLER-KVA.DE>",
            "info@xn--mller-kva.de", "J\u00f6rg M\u00fcller", "billing@Shop.XN--MLLER-KVA.DE" },
        { "info@xn--mller-kva.de", "x@sub.xn--bcher-kva.example", "info@xn--mller-kva.de", std::nullopt,
            "x@sub.xn--bcher-kva.example" },
        { "Ann <ann@example.com>", "ann@example.com", "ann@example.com", "Ann", "ann@example.com" },
        { "J\u00f6rg <info@m\u00fcller.de>", "info@m\u00fcller.de", "info@m\u00fcller.de", "J\u00f6rg",
            "info@m\u00fcller.de" },
        // A domain whose Unicode does not encode back: the parser keeps no ASCII form of it at all.
        { "hi@xn--ls8h.la", "Hi <HI@XN--LS8H.la>", "hi@xn--ls8h.la", std::nullopt, "HI@XN--LS8H.la" },
        // Only the address itself counts, not another one quoted in the display name.
        { "\"hi@xn--pld.la\" <hi@xn--ls8h.la>", "\"HI@xn--ls8h.la\" <hi@xn--ls8h.la>", "hi@xn--ls8h.la",
            "hi@xn--pld.la", "hi@xn--ls8h.la" },
    };
    for (auto const& c : cases) {
        auto const raw = fmt::format("From: {}\r\nReply-To: {}\r\nSubject: s\r\n\r\nx\r\n", c.from, c.reply_to);
        auto const m = read_message(1, raw, FetchedPart::Whole);
        EXPECT_EQ(m.from_address, c.from_address) << c.from;
        EXPECT_EQ(m.from_name, c.from_name) << c.from;
        EXPECT_EQ(m.reply_to, c.reply_address) << c.reply_to;
    }
}

TEST(MessageReader, MessageIdsAreNormalised)
{
    for (auto const& [id, expected] : std::vector<std::pair<char const*, char const*>> {
             { "<a@b>", "<a@b>" },
             { "a@b", "<a@b>" },
             { "<<a@b>>", "<a@b>" },
             { "  <<<a@b>  ", "<a@b>" },
             { "", "<>" },
         }) {
        EXPECT_EQ(normalise_message_id(id), expected) << id;
    }
}

}

}
