// Folder names as the person reads them: modified UTF-7 decoded, names that are not modified
// UTF-7 shown as sent, and the personal namespace's prefix left out.

#include "mail/folder_names.h"

#include <gtest/gtest.h>

namespace welkinor {
namespace {

TEST(FolderNames, ModifiedUtf7IsDecodedAndAnythingElseIsRefused)
{
    struct Case {
        char const* name;
        char const* wire;
        std::optional<std::string> decoded;
    };
    std::vector<Case> const cases {
        { "plain ASCII", "Sent Items", "Sent Items" },
        { "accents", "INBOX.&AMk-l&AOk-ments envoy&AOk-s", "INBOX.\xC3\x89l\xC3\xA9ments envoy\xC3\xA9s" },
        { "two characters in one run", "&AMkA6Q-x", "\xC3\x89\xC3\xA9x" },
        { "an ampersand written &-", "Tom &- Jerry", "Tom & Jerry" },
        { "Japanese", "&ZeVnLIqe-", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E" },
        { "a surrogate pair", "&2D3eAA-", "\xF0\x9F\x98\x80" },
        { "a comma for the slash of base64", "&,,8-", "\xEF\xBF\xBF" },
        { "an empty name", "", "" },
        { "a raw ampersand", "R&D", std::nullopt },
        { "an ampersand run not closed", "&AMk", std::nullopt },
        { "raw UTF-8", "Caf\xC3\xA9", std::nullopt },
        { "a control character", "Line\r\nBreak", std::nullopt },
        { "printable ASCII in base64", "&AGE-", std::nullopt },
        { "a lone high surrogate", "&2D0-", std::nullopt },
        { "a lone low surrogate", "&3gA-", std::nullopt },
        { "an odd number of bytes", "&AMkA-", std::nullopt },
        { "bits left over that are not zero", "&AM,-", std::nullopt },
        { "a slash, which modified base64 has not", "&AM/-", std::nullopt },
        { "a space inside the run", "&AM k-", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_modified_utf7(c.wire), c.decoded);
    }
}

TEST(FolderNames, TheLabelLeavesOutThePrefixAndShowsInvalidNamesAsSent)
{
    struct Case {
        char const* name;
        char const* prefix;
        char const* label;
    };
    Case const cases[] {
        { "INBOX.Sent", "INBOX.", "Sent" },
        { "INBOX.&AMk-l&AOk-ments envoy&AOk-s", "INBOX.", "\xC3\x89l\xC3\xA9ments envoy\xC3\xA9s" },
        { "INBOX.R&D", "INBOX.", "R&D" },
        { "Sent", "", "Sent" },
        { "Archive/Sent", "INBOX.", "Archive/Sent" },
        // The prefix alone is a folder's whole name, not a prefix of it.
        { "INBOX.", "INBOX.", "INBOX." },
        { "&AMk-t&AOk-", "", "\xC3\x89t\xC3\xA9" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(folder_label(c.name, c.prefix), c.label);
    }
}

// A label never shows a control character or a direction mark, decoded or as sent: each becomes
// U+FFFD, and everything around it stays. Commands keep the name as the server spells it.
TEST(FolderNames, TheLabelShowsControlsAndDirectionMarksAsTheReplacementCharacter)
{
    std::string const x = "\xEF\xBF\xBD"; // U+FFFD
    struct Case {
        char const* name;
        std::string wire;
        std::string label;
    };
    std::vector<Case> const cases {
        { "NUL", "&AAA-", x },
        { "ESC", "&ABs-[2J", x + "[2J" },
        { "DEL", "a&AH8-b", "a" + x + "b" },
        { "C1: NEL and APC", "&AIUAnw-", x + x },
        { "right-to-left override", "&IC4-txt.exe", x + "txt.exe" },
        { "left-to-right and right-to-left marks", "&IA4-a&IA8-", x + "a" + x },
        { "embedding, pop", "&ICo-a&ICw-", x + "a" + x },
        { "isolates", "&IGYgZw-a&IGk-", x + x + "a" + x },
        { "Arabic letter mark", "&BhwGRAZF-", x + "\xD9\x84\xD9\x85" },
        { "as sent: CR LF", "Line\r\nBreak", "Line" + x + x + "Break" },
        { "as sent: a raw DEL", "a\x7F", "a" + x },
        { "as sent: a right-to-left override in UTF-8", "\xE2\x80\xAEtxt.exe", x + "txt.exe" },
        { "as sent: C1 in UTF-8", "a\xC2\x9B", "a" + x },
        { "as sent: an Arabic letter mark in UTF-8", "a\xD8\x9C" "b", "a" + x + "b" },
        { "Arabic letters around the mark stay", "&BhsGHAYd-", "\xD8\x9B" + x + "\xD8\x9D" },
        { "a zero-width joiner is not a direction mark", "&IA0-", "\xE2\x80\x8D" },
        { "bytes that are not UTF-8 stay", "Caf\xE9\x1B", "Caf\xE9" + x },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(folder_label(c.wire, ""), c.label);
        EXPECT_EQ(folder_label("INBOX." + c.wire, "INBOX."), c.label);
    }
    // The decoding itself, which commands never use either, is not cleaned.
    EXPECT_EQ(decode_modified_utf7("&IC4-txt.exe"), "\xE2\x80\xAEtxt.exe");
}

}
}
