/*
 * Tests html_to_text, which turns an HTML string into plain text. Each test feeds in markup and
 * checks the exact output or a property of it: block tags become line breaks, entities are
 * decoded, and head, script, style and comments are dropped. Attributes, including quoted ones
 * holding ">", must not leak into the text. Invalid bytes, very deep nesting and references to
 * local files are also covered.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/text.h"
#include "mail/html_text.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

// Paragraphs give a blank line, while div, li and br give one newline. A run of br collapses to
// one blank line, td cells join with a space, and &nbsp; becomes U+00A0 rather than a plain space.
TEST(HtmlText, RendersTheWordsOfADocument)
{
    struct Case {
        char const* html;
        char const* expected;
    };
    for (auto const& c : std::vector<Case> {
             { "<p>Hello <b>there</b>,</p><p>second   paragraph</p>", "Hello there,\n\nsecond paragraph" },
             { "line one<br>line two<br><br><br><br>after", "line one\nline two\n\nafter" },
             { "<div>a</div><div>b</div>", "a\nb" },
             { "<ul><li>one</li><li>two</li></ul>", "one\ntwo" },
             { "<table><tr><td>Total</td><td>12</td></tr><tr><td>Tax</td><td>2</td></tr></table>", "Total 12\nTax 2" },
             { "<p>caf&eacute; &amp; &#x20AC;&lt;5 &nbsp;x</p>", "café & €<5 \u00a0x" },
             { "<head><title>T</title><style>p{}</style></head><body><script>var a = 1;</script>shown</body>", "shown" },
             { "<p>x</p><pre>  keep\n    spacing</pre>after", "x\n\n  keep\n    spacing\n\nafter" },
             { "<p>unclosed <b>bold <i>italic", "unclosed bold italic" },
             { "<!-- a comment -->visible", "visible" },
             { "", "" },
         }) {
        // Streaming the html names the failing case.
        EXPECT_EQ(html_to_text(c.html), c.expected) << c.html;
    }
}

// Attributes never reach the parser; what matters is that removing them keeps the text and the
// places where tags end.
TEST(HtmlText, AttributesDoNotChangeTheText)
{
    struct Case {
        std::string html;
        char const* expected;
    };
    // Builds one <p> tag with 50000 attributes (a0="0", a1="1", ...), so a very long tag must
    // still end at its ">" and keep the text after it.
    std::string many_attributes = "<p";
    for (int i = 0; i < 50000; ++i)
        many_attributes += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    many_attributes += ">after many attributes</p>";
    // A quote that is never closed swallows the rest of the input, so that case expects empty
    // text.
    for (auto const& c : std::vector<Case> {
             { "<p title=\"a > b\" class='x'>text</p>", "text" },
             { "<p title='it>s' data-x = \"q>\">t</p>", "t" },
             { "<p data-x=a>b>c</p>", "b>c" },
             { "<p it's>quote in a name</p>", "quote in a name" },
             { "<P CLASS=x>upper</P><BR/>case", "upper\n\ncase" },
             { "<script type=\"x\">if (a<b && c>d) { x('</p>'); }</script>visible", "visible" },
             { "<STYLE media=\"all\">p<q{}</Style>shown", "shown" },
             { "<!-- <p a=\">\"> -->after", "after" },
             { "1 < 2 and 3 <= 4", "1 < 2 and 3 <= 4" },
             { "<p title=\"never closed>lost", "" },
             { many_attributes, "after many attributes" },
         }) {
        // Only the first 60 characters are printed, so the huge input does not flood the log.
        EXPECT_EQ(html_to_text(c.html), c.expected) << c.html.substr(0, 60);
    }
}

TEST(HtmlText, DeclaredCharsetDoesNotReinterpretText)
{
    // The declared charset is ignored: the bytes are read as UTF-8, so "Grüße" is not decoded
    // again as Latin-1.
    EXPECT_EQ(html_to_text("<meta charset=\"iso-8859-1\"><p>Grüße</p>"), "Grüße");
    // Broken bytes become U+FFFD; the rest of the document stays UTF-8.
    auto const broken = html_to_text("<p>a\xff b ü</p>");
    EXPECT_TRUE(text::is_valid_utf8(broken));
    // Only the lone "\xff" byte is replaced; the space and "ü" after it survive.
    EXPECT_EQ(broken, "a\uFFFD b ü");
}

TEST(HtmlText, DeepNestingStaysOffTheStack)
{
    std::string html = "<p>start</p>";
    // Opens 400000 elements in all, and none of them is closed.
    for (int i = 0; i < 200000; ++i)
        html += "<div><span>";
    html += "deep";
    auto const out = html_to_text(html);
    // Only the start is compared; the deep text itself is not checked.
    EXPECT_TRUE(out.starts_with("start")) << out.substr(0, 40);
    EXPECT_TRUE(text::is_valid_utf8(out));
}

TEST(HtmlText, FetchesNothing)
{
    testing::TempDir dir;
    auto const secret = dir.path() / "secret.txt";
    std::ofstream(secret) << "LOCAL-FILE-CONTENT";
    auto const url = "file://" + secret.string();
    // The file URL is placed in a DOCTYPE system id, an external entity, an iframe, an object and
    // an img.
    auto const html = "<!DOCTYPE html SYSTEM \"" + url + "\" [<!ENTITY leak SYSTEM \"" + url + "\">]>"
        + "<html><body><p>before &leak; after</p><iframe src=\"" + url + "\"></iframe>"
        + "<object data=\"" + url + "\"></object><img src=\"" + url + "\"></body></html>";
    auto const out = html_to_text(html);
    EXPECT_EQ(out.find("LOCAL-FILE-CONTENT"), std::string::npos) << out;
    // The paragraph text must still render, so an empty output cannot pass.
    EXPECT_NE(out.find("before"), std::string::npos) << out;
}

}
}
