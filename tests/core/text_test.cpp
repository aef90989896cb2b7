#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace welkinor::text {
namespace {

// Ill-formed pieces used below, named for what is wrong with them.
std::string const truncated_euro = "\xE2\x82";          // € without its last byte
std::string const surrogate = "\xED\xA0\x80";           // U+D800 encoded as if it were a character
std::string const overlong_slash = "\xC0\xAF";          // '/' in two bytes
std::string const above_max = "\xF4\x90\x80\x80";       // U+110000
std::string const replacement = "\xEF\xBF\xBD";

// Characters as a person sees them that are more than one code point.
std::string const combining_acute = "\xCC\x81";                            // U+0301
std::string const e_acute = "e" + combining_acute;                         // é, decomposed
std::string const flag_de = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";            // two regional indicators
std::string const thumbs_up_medium = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";   // with a skin-tone modifier
std::string const hangul_gak = "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8";     // 각 as three jamo
// Man, woman, girl and boy joined by ZERO WIDTH JOINER: one family.
std::string const family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";

// A text, a limit and what a helper that cuts to that limit gives.
struct CutCase {
    std::string input;
    std::size_t max;
    std::string expected;
};

std::string repeated(std::string const& text, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

TEST(Text, CodePointLengthCountsCharactersAndIllFormedUnits)
{
    std::vector<std::pair<std::string, std::size_t>> const cases = {
        { "", 0 },
        { "abc", 3 },
        { "\xC3\xA4", 1 },              // ä
        { "\xE2\x82\xAC", 1 },          // €
        { "\xF0\x9F\x98\x80", 1 },      // 😀
        { "a\xFF" "b", 3 },
        { truncated_euro, 1 },
        { truncated_euro + "a", 2 },
        { surrogate, 3 },
        { overlong_slash, 2 },
        { above_max, 4 },
        { std::string("a\0b", 3), 3 },
        // Long ASCII runs are taken eight bytes at a time: other bytes at either side of a word.
        { std::string(17, 'a') + "\xC3\xA4" + std::string(9, 'b'), 27 },
        { std::string(8, 'a') + "\xFF" + std::string(8, 'b'), 17 },
        { std::string(7, 'x') + "\xE2\x82\xAC" + std::string(16, 'y'), 24 },
    };
    for (auto const& [input, length] : cases)
        EXPECT_EQ(code_point_length(input), length) << input;
}

TEST(Text, CutNeverSplitsACharacter)
{
    std::vector<CutCase> const cases = {
        { "a\xC3\xA4" "b", 2, "a\xC3\xA4" },
        { "\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80" },
        { "abc", 0, "" },
        { "ab", 5, "ab" },
        { "", 3, "" },
        { truncated_euro + "\xE2\x82\xAC", 1, truncated_euro },
        { "\xFF\xFE" "a", 2, "\xFF\xFE" },
        { std::string(20, 'a'), 16, std::string(16, 'a') },
        { std::string(17, 'a') + "\xC3\xA4" + std::string(9, 'b'), 17, std::string(17, 'a') },
        { std::string(17, 'a') + "\xC3\xA4" + std::string(9, 'b'), 18, std::string(17, 'a') + "\xC3\xA4" },
        { std::string(17, 'a') + "\xC3\xA4" + std::string(9, 'b'), 20, std::string(17, 'a') + "\xC3\xA4" "bb" },
        { std::string(8, 'a') + "\xFF" + std::string(8, 'b'), 9, std::string(8, 'a') + "\xFF" },
    };
    for (auto const& test_case : cases)
        EXPECT_EQ(cut(test_case.input, test_case.max), test_case.expected) << test_case.input;
}

// What a person sees as one character is kept whole or not at all, within a code-point limit.
TEST(Text, CutAtGraphemeBoundaryKeepsWholeCharactersAsSeen)
{
    std::string const regional_d = flag_de.substr(0, 4);
    std::vector<CutCase> const cases = {
        { "", 3, "" },
        { "abc", 0, "" },
        { e_acute, 0, "" },
        { e_acute, 2, e_acute },
        { e_acute + e_acute, 3, e_acute },
        { "a" + e_acute, 2, "a" },
        { "a\r\nb", 2, "a" },
        { "a\r\nb", 3, "a\r\n" },
        // Regional indicators pair from the first one on, wherever the run starts.
        { "x" + flag_de + flag_de, 4, "x" + flag_de },
        { regional_d + flag_de + flag_de, 3, regional_d + regional_d },
        { family + "a", 6, "" },
        { family + "a", 7, family },
        { thumbs_up_medium + "a", 1, "" },
        { hangul_gak + "a", 2, "" },
        // A cluster longer than the limit at the start leaves nothing; the text past the limit
        // may be much longer than the limit.
        { "e" + repeated(combining_acute, 100) + "f", 60, "" },
        { "ab" + std::string(100'000, 'c'), 2, "ab" },
        // An ill-formed unit is a cluster of its own: no accent joins it, and regional
        // indicators on its two sides are not paired.
        { "\xFF\xFE", 1, "\xFF" },
        { "e" + truncated_euro + combining_acute + "x", 2, "e" + truncated_euro },
        { "e" + truncated_euro + combining_acute + "x", 3, "e" + truncated_euro + combining_acute },
        { regional_d + "\xFF" + flag_de, 3, regional_d + "\xFF" },
        { regional_d + "\xFF" + flag_de, 4, regional_d + "\xFF" + flag_de },
        { surrogate + "a", 2, "\xED\xA0" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(cut_at_grapheme_boundary(c.input, c.max), c.expected) << c.input.substr(0, 40) << " / " << c.max;
}

TEST(Text, Utf16CountsAndCutsWithoutSplittingACharacter)
{
    // U+1F600 is two UTF-16 units; an ill-formed byte goes out as one U+FFFD.
    std::string const grin = "\xF0\x9F\x98\x80";
    struct Case {
        std::string input;
        std::size_t length;
        std::size_t max;
        std::string expected;
    };
    std::vector<Case> const cases = {
        { "", 0, 3, "" },
        { "abc", 3, 2, "ab" },
        { "a\xC3\xA4\xE2\x82\xAC", 3, 3, "a\xC3\xA4\xE2\x82\xAC" },
        { grin + grin, 4, 3, grin },
        { grin + "x", 3, 1, "" },
        { "a" + grin, 3, 2, "a" },
        { "\xFF" + grin, 3, 1, "\xFF" },
        { std::string(9, 'a') + grin + std::string(8, 'b'), 19, 10, std::string(9, 'a') },
        { std::string(9, 'a') + grin + std::string(8, 'b'), 19, 12, std::string(9, 'a') + grin + "b" },
    };
    for (auto const& test_case : cases) {
        EXPECT_EQ(utf16_length(test_case.input), test_case.length) << test_case.input;
        EXPECT_EQ(cut_utf16(test_case.input, test_case.max), test_case.expected) << test_case.input;
    }
}

TEST(Text, ExcerptQuotesAShortPrefixAndMarksTheCut)
{
    std::vector<CutCase> const cases = {
        { "short", 5, "short" },
        { "longer", 5, "longe\u2026" },
        { "a\xC3\xA4" "bc", 2, "a\xC3\xA4\u2026" },
        { "\xFF" "abc", 2, replacement + "a\u2026" },
        { "", 3, "" },
        { std::string(10'000'000, 'x'), excerpt_code_points, std::string(excerpt_code_points, 'x') + "\u2026" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(excerpt(c.input, c.max), c.expected) << c.input.substr(0, 20);
}

// A mail's first words for a card's line: white space folded, cut after a whole word.
TEST(Text, FirstWordsFoldWhiteSpaceAndCutAfterAWholeWord)
{
    std::vector<CutCase> const cases = {
        { "Could you call me back?", 30, "Could you call me back?" },
        // Line breaks, tabs, runs of spaces and other white space become one space; ends trimmed.
        { "\r\n  Hello Robin,\r\n\r\n\tcould\xC2\xA0you \xE2\x80\xA8" "call? \n", 40, "Hello Robin, could you call?" },
        { std::string("a\0b\x1F" "c", 5), 10, "a b c" },
        // Cut after the last whole word, never inside one that goes on.
        { "Could you call me back about the roof", 29, "Could you call me back about\u2026" },
        { "Could you call me back about the roof", 28, "Could you call me back about\u2026" },
        { "Could you call me back about the roof", 27, "Could you call me back\u2026" },
        { "Could you  call\nme back", 15, "Could you call\u2026" },
        // A first word longer than the limit is cut inside it.
        { "Donaudampfschifffahrt ahoy", 10, "Donaudampf\u2026" },
        // Characters are never split, and ill-formed units become U+FFFD.
        { "\xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC\xE2\x82\xAC", 5, "\xC3\xA4\xC3\xB6\xC3\xBC\u2026" },
        { "ok \xFF" "ab", 10, "ok " + replacement + "ab" },
        // Markup is text like any other.
        { "<b>Call</b> me <script>x()</script>", 14, "<b>Call</b> me\u2026" },
        { " \r\n\t ", 10, "" },
        { "", 10, "" },
        // Nor is what a person sees as one character: a letter and its accents (decomposed, as
        // some mail programs send them), a flag, an emoji sequence, a syllable of Hangul jamo.
        { "x" + repeated(e_acute, 40), 60, "x" + repeated(e_acute, 29) + "\u2026" },
        { repeated(flag_de, 35), 61, repeated(flag_de, 30) + "\u2026" },
        { "x" + repeated(flag_de, 35), 60, "x" + repeated(flag_de, 29) + "\u2026" },
        { "Hi" + family, 5, "Hi\u2026" },
        { "ok" + thumbs_up_medium, 3, "ok\u2026" },
        { repeated(hangul_gak, 2), 4, hangul_gak + "\u2026" },
        // A first character longer than the limit leaves nothing of it.
        { "e" + repeated(combining_acute, 100), 60, "\u2026" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(first_words(c.input, c.max), c.expected) << c.input << " / " << c.max;
}

TEST(Text, ControlCharactersAreC0DeleteAndC1)
{
    for (auto const& with : { std::string("a\nb"), std::string("\t"), std::string("x\x7F"),
             std::string("k\xC2\x85"), std::string("\0", 1), std::string("\x1F") })
        EXPECT_TRUE(has_control_character(with)) << with;
    for (auto const& without : { std::string("sk-abc_DEF.123"), std::string("caf\xC3\xA9 \xE2\x82\xAC"),
             std::string(""), std::string("\xFF\xFE"), std::string("a b") })
        EXPECT_FALSE(has_control_character(without)) << without;
}

// The one helper for every one-line place.
TEST(Text, OneLineTurnsEachControlCharacterAndLineSeparatorIntoASpace)
{
    std::vector<std::pair<std::string, std::string>> const cases = {
        { "Hello\n\xE2\x80\xA2 Bank", "Hello \xE2\x80\xA2 Bank" },
        { "a\r\nb", "a  b" },
        { std::string("n\0u\tl\x1F\x7F", 7), "n u l  " },
        { "C1 \xC2\x85 next line, \xE2\x80\xA8 line, \xE2\x80\xA9 paragraph", "C1   next line,   line,   paragraph" },
        // Everything else stays, ill-formed bytes and other spaces included.
        { "caf\xC3\xA9\xC2\xA0\xFF\xFE ok", "caf\xC3\xA9\xC2\xA0\xFF\xFE ok" },
        { "", "" },
    };
    for (auto const& [input, expected] : cases) {
        EXPECT_EQ(one_line(input), expected) << input;
        EXPECT_FALSE(has_control_character(one_line(input))) << input;
    }
}

TEST(Text, ToValidUtf8ReplacesEachIllFormedUnit)
{
    std::vector<std::pair<std::string, std::string>> const cases = {
        { "plain \xC3\xA4 text", "plain \xC3\xA4 text" },
        { "a\xFF" "b", "a" + replacement + "b" },
        { truncated_euro + "a", replacement + "a" },
        { surrogate, replacement + replacement + replacement },
        { overlong_slash, replacement + replacement },
        { "\xF0\x9F\x98", replacement },
        { above_max, replacement + replacement + replacement + replacement },
    };
    for (auto const& [input, expected] : cases) {
        EXPECT_EQ(to_valid_utf8(input), expected) << input;
        EXPECT_TRUE(is_valid_utf8(to_valid_utf8(input)));
    }
    EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));     // U+10FFFF
    EXPECT_FALSE(is_valid_utf8(surrogate));
    EXPECT_FALSE(is_valid_utf8(overlong_slash));
    EXPECT_FALSE(is_valid_utf8(above_max));
}

TEST(Text, FirstWordStopsAtUnicodeWhiteSpaceAndKeepsIllFormedUnits)
{
    EXPECT_EQ(first_word("Jane Doe"), "Jane");
    EXPECT_EQ(first_word("\u2003\tZo\u00EB\u00A0van"), "Zo\u00EB");
    EXPECT_EQ(first_word("a\xFF" "b c"), "a\xFF" "b");
    EXPECT_EQ(first_word(" \u3000 "), "");
    EXPECT_EQ(first_word(""), "");
}

TEST(Text, ReplaceAllReplacesTheOccurrencesOfTheGivenTextOnly)
{
    EXPECT_EQ(replace_all("[A] and [A]", "[A]", "1"), "1 and 1");
    // Pieces brought together by a replacement are not looked at again.
    EXPECT_EQ(replace_all("[[A]A]", "[A]", ""), "[A]");
    EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
    EXPECT_EQ(replace_all("abc", "", "x"), "abc");
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly)
{
    std::string const nbsp = "\xC2\xA0";
    std::string const ideographic_space = "\xE3\x80\x80";
    std::string const next_line = "\xC2\x85";
    std::string const zero_width_space = "\xE2\x80\x8B";  // not White_Space
    std::string const en_quad = "\xE2\x80\x80";

    EXPECT_EQ(trim(nbsp + " \t\r\nx y" + ideographic_space + next_line), "x y");
    EXPECT_EQ(trim(en_quad + "x" + en_quad), "x");
    EXPECT_EQ(trim(zero_width_space + "x"), zero_width_space + "x");
    EXPECT_EQ(trim(" \x0B\x0C "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim_start(nbsp + "x" + nbsp), "x" + nbsp);
    EXPECT_EQ(trim_end(nbsp + "x" + nbsp), nbsp + "x");
    // Trailing ASCII white space after an ASCII letter, and after white space that is not ASCII.
    EXPECT_EQ(trim_end(nbsp + "x \t\r\n"), nbsp + "x");
    EXPECT_EQ(trim_end("x" + nbsp + " \t"), "x");
    EXPECT_EQ(trim_end(" \t"), "");
    // Ill-formed bytes are never white space and are kept.
    EXPECT_EQ(trim(" \xFF "), "\xFF");
    EXPECT_EQ(trim_end("x\xC2"), "x\xC2");           // a cut-off NBSP is not white space
    EXPECT_EQ(trim_end("x " + truncated_euro + " "), "x " + truncated_euro);
}

TEST(Text, LowerCasing)
{
    std::string const mixed = "\xC3\x84\xC3\x96\xC3\x9C \xC4\xB0 ABC";   // ÄÖÜ İ ABC
    EXPECT_EQ(ascii_lower(mixed), "\xC3\x84\xC3\x96\xC3\x9C \xC4\xB0 abc");
    // Full lower-casing: İ becomes i followed by a combining dot above.
    EXPECT_EQ(lower(mixed), "\xC3\xA4\xC3\xB6\xC3\xBC i\xCC\x87 abc");
    EXPECT_EQ(lower("A\xFF" "B"), "a" + replacement + "b");
    EXPECT_EQ(lower(std::string("A\0B", 3)), std::string("a\0b", 3));
    EXPECT_EQ(lower(""), "");
    EXPECT_EQ(ascii_lower("A\xFF" "Z"), "a\xFF" "z");
    EXPECT_EQ(ascii_upper("eur \xC3\xA4z"), "EUR \xC3\xA4Z");
}

TEST(Text, BlankingOutASecret)
{
    std::string quoted = "bad key sk_1 and sk_1sk_1 again";
    blank_out(quoted, "sk_1");
    EXPECT_EQ(quoted, "bad key [key] and [key][key] again");
    std::string untouched = "nothing here";
    blank_out(untouched, "");
    EXPECT_EQ(untouched, "nothing here");
    // A secret that the blank itself contains cannot loop.
    std::string inside = "key";
    blank_out(inside, "key");
    EXPECT_EQ(inside, "[key]");
}

}
}
