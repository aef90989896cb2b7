/*
 * Checks the IMAP response parser on status, continuation and data responses, the inputs it must
 * refuse, the search for a literal announced at a line's end, and the choice of the Sent folder
 * from a listing. Small builders make the expected ImapValue trees. literals_aside splits a
 * response the way the session hands it over, so each data case is parsed twice, from the whole
 * bytes and from text with literals kept aside, and both must give the same values.
 */
#include "mail/imap_response.h"

#include <gtest/gtest.h>

#include "mail/imap_folders.h"

namespace welkinor {
namespace {

// Builders for expected values: an atom or a string carries text and no items, a list carries only
// items, and NIL carries neither.
ImapValue atom(std::string text) { return { ImapValue::Kind::Atom, std::move(text), {} }; }
ImapValue string(std::string text) { return { ImapValue::Kind::String, std::move(text), {} }; }
ImapValue list(std::vector<ImapValue> items) { return { ImapValue::Kind::List, {}, std::move(items) }; }
ImapValue nil() { return { ImapValue::Kind::Nil, {}, {} }; }

// The same response as the session reads it: each literal's bytes taken out of the text.
ImapRawResponse literals_aside(std::string_view bytes)
{
    // Worked example: for "* LIST () NIL {9}" followed by CRLF and "Folder", CRLF, "X", the text
    // keeps everything through the brace and its CRLF, the nine bytes after it become the one
    // literal, and the empty rest ends the loop. A find that starts at npos returns npos, so a
    // missing opening brace also stops the loop.
    ImapRawResponse raw;
    for (;;) {
        auto const open = bytes.find('{');
        auto const close = bytes.find("}\r\n", open);
        if (open == std::string_view::npos || close == std::string_view::npos) {
            raw.text += bytes;
            return raw;
        }
        auto const size = std::stoul(std::string(bytes.substr(open + 1, close - open - 1)));
        raw.text += bytes.substr(0, close + 3);
        raw.literals.emplace_back(bytes.substr(close + 3, size));
        bytes.remove_prefix(close + 3 + size);
    }
}

// Status keywords come out upper-cased ("no" reads as NO), and the code comes without its
// brackets, followed by the text after it. Untagged responses have no tag, and a continuation puts
// everything after the plus into text.
TEST(ImapResponse, ReadsStatusResponsesWithCodesAndText)
{
    struct Case {
        std::string bytes;
        ImapResponse::Kind kind;
        std::string tag, keyword, code, text;
    };
    Case const cases[] = {
        { "A1 OK [READ-ONLY] Examine completed (0.001 + 0.000 secs).\r\n", ImapResponse::Kind::Tagged, "A1", "OK",
            "READ-ONLY", "Examine completed (0.001 + 0.000 secs)." },
        { "A2 no [AUTHENTICATIONFAILED] Authentication failed.", ImapResponse::Kind::Tagged, "A2", "NO",
            "AUTHENTICATIONFAILED", "Authentication failed." },
        { "A3 BAD Error in IMAP command", ImapResponse::Kind::Tagged, "A3", "BAD", "", "Error in IMAP command" },
        { "A4 NO", ImapResponse::Kind::Tagged, "A4", "NO", "", "" },
        { "* OK [UIDVALIDITY 1700000000] UIDs valid", ImapResponse::Kind::Untagged, "", "OK", "UIDVALIDITY 1700000000",
            "UIDs valid" },
        { "* BYE Logging out", ImapResponse::Kind::Untagged, "", "BYE", "", "Logging out" },
        { "+ dGVzdA==", ImapResponse::Kind::Continuation, "", "", "", "dGVzdA==" },
        { "+", ImapResponse::Kind::Continuation, "", "", "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto response = parse_imap_response(c.bytes);
        ASSERT_FALSE(response.is_error()) << response.error().text;
        EXPECT_EQ(response->kind, c.kind);
        EXPECT_EQ(response->tag, c.tag);
        EXPECT_EQ(response->keyword, c.keyword);
        EXPECT_EQ(response->code, c.code);
        EXPECT_EQ(response->text, c.text);
    }
}

TEST(ImapResponse, ReadsDataResponsesWithListsStringsAndLiterals)
{
    struct Case {
        std::string bytes;
        std::optional<std::uint32_t> number;
        std::string keyword;
        std::vector<ImapValue> data;
    };
    // Quoted strings lose their escapes, a literal reads as a string, and NIL is its own kind. A
    // FETCH section name with brackets, spaces and a partial range stays a single atom.
    Case const cases[] = {
        { "* CAPABILITY IMAP4rev1 move LITERAL+", std::nullopt, "CAPABILITY",
            { atom("IMAP4rev1"), atom("move"), atom("LITERAL+") } },
        { "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent \\\"Old\\\" \\\\ Items\"", std::nullopt, "LIST",
            { list({ atom("\\HasNoChildren"), atom("\\Sent") }), string("/"), string("Sent \"Old\" \\ Items") } },
        { "* LIST () NIL {9}\r\nFolder\r\nX", std::nullopt, "LIST", { list({}), nil(), string("Folder\r\nX") } },
        { "* LIST () \".\" INBOX.Sent", std::nullopt, "LIST", { list({}), string("."), atom("INBOX.Sent") } },
        { "* 23 EXISTS", 23, "EXISTS", {} },
        { "* SEARCH 4 8 15", std::nullopt, "SEARCH", { atom("4"), atom("8"), atom("15") } },
        { "* SEARCH", std::nullopt, "SEARCH", {} },
        { "* 2 FETCH (UID 7 RFC822.SIZE 11 BODY[HEADER.FIELDS (FROM TO)]<0> {5}\r\nab\r\nc FLAGS (\\Seen))", 2,
            "FETCH",
            { list({ atom("UID"), atom("7"), atom("RFC822.SIZE"), atom("11"), atom("BODY[HEADER.FIELDS (FROM TO)]<0>"),
                string("ab\r\nc"), atom("FLAGS"), list({ atom("\\Seen") }) }) } },
        { "* 3 FETCH (UID 9 BODY[] NIL)", 3, "FETCH", { list({ atom("UID"), atom("9"), atom("BODY[]"), nil() }) } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Each case is parsed from the whole bytes and again from the same bytes with literals
        // aside; both must give the same number, keyword and values.
        for (auto response : { parse_imap_response(c.bytes), parse_imap_response(literals_aside(c.bytes)) }) {
            ASSERT_FALSE(response.is_error()) << response.error().text;
            EXPECT_EQ(response->kind, ImapResponse::Kind::Untagged);
            EXPECT_EQ(response->number, c.number);
            EXPECT_EQ(response->keyword, c.keyword);
            EXPECT_EQ(response->data, c.data);
        }
    }
    // Literals kept aside must be the ones announced.
    EXPECT_TRUE(parse_imap_response(ImapRawResponse { "* LIST () NIL {9}\r\n", { "Folder" } }).is_error());
    EXPECT_TRUE(parse_imap_response(ImapRawResponse { "* LIST () NIL {9}\r\n", {} }).is_error());
}

TEST(ImapResponse, RefusesWhatItCannotRead)
{
    std::string const deep = "* X " + std::string(200, '(') + std::string(200, ')');
    // Refused: empty input, no tag, an unknown status word, unclosed lists, quotes and codes, a
    // literal shorter than announced or without a number, a message number past the 32-bit range,
    // a literal inside an unfinished section, a stray closing parenthesis and nesting 200 deep.
    char const* const cases[] = {
        "",
        " NO no tag",
        "A1 MAYBE fine",
        "* LIST (\\Noselect \"/\" INBOX",
        "* LIST () \"/\" \"INBOX",
        "* LIST () \"/\" {12}\r\nshort",
        "* LIST () \"/\" {x}\r\nabc",
        "* 99999999999 EXISTS",
        "* OK [UNCLOSED text",
        "* 1 FETCH (BODY[HEADER {3}\r\nabc)",
        "* LIST ) NIL x",
        deep.c_str(),
    };
    for (auto const* bytes : cases)
        EXPECT_TRUE(parse_imap_response(bytes).is_error()) << bytes;
}

TEST(ImapResponse, FindsTheLiteralAnnouncedAtTheEndOfALine)
{
    struct Case {
        char const* line;
        std::optional<std::uint64_t> size;
    };
    // Both {n} and the non-synchronizing {n+} count. Braces without digits are no literal, and a
    // size past the 64-bit range comes back as the largest value instead of failing.
    Case const cases[] = {
        { "* 1 FETCH (BODY[] {20480}", 20480 },
        { "* LIST () \"/\" {5+}", 5 },
        { "* OK {not a literal}", std::nullopt },
        { "* OK done", std::nullopt },
        { "* 1 FETCH (BODY[] {99999999999999999999999}", std::numeric_limits<std::uint64_t>::max() },
    };
    for (auto const& c : cases)
        EXPECT_EQ(imap_literal_at_end(c.line), c.size) << c.line;
}

// A Sent attribute wins, and the first one in list order counts. Without one, names are ranked, so
// "Sent Mail" beats "INBOX.Sent" in either order. Names must match whole and ignore ASCII case,
// and the server's own spelling is returned. Near misses and an empty list give nothing.
TEST(SentFolder, AttributeFirstThenNamesByPriorityIgnoringAsciiCase)
{
    struct Case {
        char const* name;
        std::vector<FolderEntry> folders;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        { "attribute beats a listed name", { { "INBOX", false }, { "Drafts", false }, { "Sent Items", true }, { "Sent", false } },
            "Sent Items" },
        { "first of two attributes", { { "Gesendet", true }, { "Sent", true } }, "Gesendet" },
        { "priority beats list order", { { "INBOX.Sent", false }, { "Sent Mail", false } }, "Sent Mail" },
        { "priority beats list order, reversed", { { "Sent Mail", false }, { "INBOX.Sent", false } }, "Sent Mail" },
        { "server's spelling kept", { { "SENT", false } }, "SENT" },
        { "gmail name", { { "[Gmail]/Sent Mail", false } }, "[Gmail]/Sent Mail" },
        { "near misses", { { "Sent ", false }, { "Sent-Items", false }, { "INBOX/Sentx", false } }, std::nullopt },
        { "empty list", {}, std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(choose_sent_folder(c.folders), c.expected) << c.name;
}

}
}
