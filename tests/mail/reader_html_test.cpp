#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/text.h"
#include "mail/html_text.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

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
        EXPECT_EQ(html_to_text(c.html), c.expected) << c.html;
    }
}

TEST(HtmlText, DeclaredCharsetDoesNotReinterpretText)
{
    EXPECT_EQ(html_to_text("<meta charset=\"iso-8859-1\"><p>Grüße</p>"), "Grüße");
    // Broken bytes become U+FFFD; the rest of the document stays UTF-8.
    auto const broken = html_to_text("<p>a\xff b ü</p>");
    EXPECT_TRUE(text::is_valid_utf8(broken));
    EXPECT_EQ(broken, "a\uFFFD b ü");
}

TEST(HtmlText, DeepNestingStaysOffTheStack)
{
    std::string html = "<p>start</p>";
    for (int i = 0; i < 200000; ++i)
        html += "<div><span>";
    html += "deep";
    auto const out = html_to_text(html);
    EXPECT_TRUE(out.starts_with("start")) << out.substr(0, 40);
    EXPECT_TRUE(text::is_valid_utf8(out));
}

TEST(HtmlText, FetchesNothing)
{
    testing::TempDir dir;
    auto const secret = dir.path() / "secret.txt";
    std::ofstream(secret) << "LOCAL-FILE-CONTENT";
    auto const url = "file://" + secret.string();
    auto const html = "<!DOCTYPE html SYSTEM \"" + url + "\" [<!ENTITY leak SYSTEM \"" + url + "\">]>"
        + "<html><body><p>before &leak; after</p><iframe src=\"" + url + "\"></iframe>"
        + "<object data=\"" + url + "\"></object><img src=\"" + url + "\"></body></html>";
    auto const out = html_to_text(html);
    EXPECT_EQ(out.find("LOCAL-FILE-CONTENT"), std::string::npos) << out;
    EXPECT_NE(out.find("before"), std::string::npos) << out;
}

}
}
