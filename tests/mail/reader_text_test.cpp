/*
 * Pins down readable_text, which turns a mail body into the text worth showing. It drops quoted
 * lines; cuts at reply headers, forwarded-message markers and signature lines; turns CR LF into
 * LF; trims and collapses blank lines; and caps the result at 8000 code points. A named case table
 * covers the cut rules. Two more tests trace the length cap with multi-byte characters and check
 * that the cap counts the text as it is kept, after the other rules have run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "mail/message_reader_text.h"

namespace welkinor {
namespace {

// One named body and its exact expected output. The name is streamed on failure so the broken rule
// can be found.
struct CutCase {
    char const* name;
    std::string body;
    std::string expected;
};

TEST(ReadableText, CutsQuotesSignaturesAndReplyHeaders)
{
    // Besides what each marker cuts, the table pins what must stay as text. This covers near
    // misses such as 31 underscores, three hyphens, an indented separator, "From:" without a
    // following Sent or Date line, and lowercase markers.
    std::vector<CutCase> const cases {
        { "worked example", "Thanks, see below.\n\n> earlier line\nAgreed.\n\n\n--\nAnn", "Thanks, see below.\n\nAgreed." },
        { "CR LF line ends", "Hi\r\n\r\n\r\nthere\r\n-- \r\nSig\r\n", "Hi\n\nthere" },
        { "final line break makes no empty line", "One\nTwo\n", "One\nTwo" },
        { "wrapped reply header", "Top\nOn Tue, 2 Jan 2024, Ann\nwrote:\n> old\nBelow", "Top" },
        { "one-line reply header", "Fine.\n  On Mon, Bob wrote:  \nquoted but unmarked", "Fine." },
        { "top-posted reply loses later unquoted lines", "New\nOn Tue, Ann wrote:\n> a\nInline answer\n> b", "New" },
        { "quoted lines go one by one", "A\n> q1\nB\n   > q2\nC", "A\nB\nC" },
        { "quoted reply header is only a quoted line", "A\n> On Tue, Ann wrote:\nB", "A\nB" },
        { "Dutch reply header", "Ja\nOp 2 jan. 2024 schreef Ann <a@b>:\nOud", "Ja" },
        { "German reply header", "Ja\nAm 02.01.2024 schrieb Ann:\nAlt", "Ja" },
        { "French reply header", "Oui\nLe 2 janv. 2024, Ann <a@b> a écrit :\nVieux", "Oui" },
        { "On without wrote is text", "On Tuesday we met.\nGood.", "On Tuesday we met.\nGood." },
        { "Original Message", "Fwd\n-----Original Message-----\nFrom: x", "Fwd" },
        { "32 underscores", "Hi\n" + std::string(32, '_') + "\nFrom: x", "Hi" },
        { "31 underscores are text", "Hi\n" + std::string(31, '_') + "\nmore", "Hi\n" + std::string(31, '_') + "\nmore" },
        { "quoted header block with Sent", "Hi\nFrom: Ann\nSent: Tuesday\nold", "Hi" },
        { "quoted header block with Date", "Hi\nFrom: Ann\n  Date: Tuesday\nold", "Hi" },
        { "From followed by To is text", "Hi\nFrom: Ann\nTo: Bob", "Hi\nFrom: Ann\nTo: Bob" },
        { "From on the last line is text", "Hi\nFrom: Ann", "Hi\nFrom: Ann" },
        { "indented separator is text", "Hi\n  --\nmore", "Hi\n  --\nmore" },
        { "separator with tab after", "Hi\n--\t\nSig", "Hi" },
        { "three hyphens are text", "Hi\n---\nmore", "Hi\n---\nmore" },
        { "iPhone signature", "Ok\nSent from my iPhone", "Ok" },
        { "Android signature", "Ok\n  Sent from my Android  \nx", "Ok" },
        { "iPhone signature with a full stop is text", "Ok\nSent from my iPhone.", "Ok\nSent from my iPhone." },
        { "Outlook app signature", "Ok\nGet Outlook for iOS\n", "Ok" },
        { "markers are case-sensitive", "ok\non Tue, Ann wrote:\nsent from my iphone", "ok\non Tue, Ann wrote:\nsent from my iphone" },
        { "body that starts with a marker", "On Tue, Ann wrote:\n> everything", "" },
        { "leading and trailing blank lines trimmed", "\n\n  \nText  \n\n \n", "Text" },
        { "blank runs of white space lines", "A\n \t\n\u00a0\n\nB", "A\n\nB" },
        { "leading spaces of a later line kept", "  first\n  indented\nplain", "first\n  indented\nplain" },
        { "empty body", "", "" },
    };
    // Each case runs on its own input, and the expected string must match byte for byte.
    for (auto const& c : cases)
        EXPECT_EQ(readable_text(c.body), c.expected) << c.name;
}

TEST(ReadableText, LongTextIsCutToExactly8000CodePoints)
{
    // A 9000-character line of two-, three- and four-byte characters.
    std::string line;
    std::string expected;
    // Each round adds three code points in 2+3+4 = 9 bytes, so 3000 rounds give 9000 code points
    // and 27000 bytes.
    for (int i = 0; i < 3000; ++i) {
        line += "é€😀";
        // 2666 whole rounds are 7998 code points. Adding "é€" below brings the expected text to
        // 8000, ending part-way through a round, so the cut must fall between characters and never
        // inside one.
        if (i < 2666)
            expected += "é€😀";
    }
    expected += "é€";
    // Checked first so the later counts rest on the helper agreeing with how the line was built.
    ASSERT_EQ(text::code_point_length(line), 9000u);

    auto const cut = readable_text(line);
    EXPECT_EQ(text::code_point_length(cut), 8000u);
    // Valid UTF-8 shows that no multi-byte sequence was split at the cut.
    EXPECT_TRUE(text::is_valid_utf8(cut));
    EXPECT_EQ(cut, expected);

    // The limit applies after the cut rules, not to the raw body.
    std::string const quoted = std::string(9000, '>') + "\nshort";
    EXPECT_EQ(readable_text(quoted), "short");
    std::string const ascii(8001, 'a');
    // 8001 ASCII letters lose exactly one, so exactly 8000 code points are kept.
    EXPECT_EQ(readable_text(ascii), std::string(8000, 'a'));
}

TEST(ReadableText, LimitCountsTheTextAsItIsKept)
{
    // Line breaks, collapsed blank runs and the first line's dropped indent all count as they are
    // kept: 40 paragraphs of 199 letters, each with its blank line, are 8038 code points.
    std::string body = "   ";
    std::string kept;
    for (int i = 0; i < 40; ++i) {
        auto const paragraph = std::string(199, static_cast<char>('a' + i % 26));
        // CR LF line ends, a space-only line and a tab-only line collapse into a single blank
        // line. Each paragraph after the first therefore adds 199 + 2 code points: 40 × 199 + 39 ×
        // 2 = 8038.
        body += paragraph + "\r\n \r\n\t\r\n";
        kept += (i > 0 ? "\n\n" : "") + paragraph;
    }
    // The quoted line is dropped and the reply header cuts the rest, so only the paragraphs count.
    body += "> quoted\nOn Tue, Ann wrote:\nold";
    ASSERT_EQ(text::code_point_length(kept), 8038u);
    // All kept text is ASCII, so the first 8000 bytes are exactly the first 8000 code points.
    EXPECT_EQ(readable_text(body), kept.substr(0, 8000));

    // A marker beyond the limit still ends nothing the limit keeps; one before it ends the text.
    std::string const lines = std::string(7999, 'x') + "\nyz\n-- \nsig";
    // 7999 letters plus their line break fill the 8000 code points. "yz" and the separator lie
    // beyond the limit, and the kept line break is not trimmed after the cut.
    EXPECT_EQ(readable_text(lines), std::string(7999, 'x') + "\n");
    // Here the separator falls within the limit, so it ends the text at 7990 letters and the line
    // break before it is trimmed.
    EXPECT_EQ(readable_text(std::string(7990, 'x') + "\n-- \nsig"), std::string(7990, 'x'));
}

}
}
