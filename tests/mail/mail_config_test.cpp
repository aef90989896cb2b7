/*
 * Pins the JSON form of a mail connection's settings: mail_config_json writes a fixed, compact key
 * order, and read_mail_config reads that text back to an equal MailConfig. Reading accepts
 * reordered keys and unknown keys, and a missing or null displayName or auth. It reports the first
 * missing, duplicate, mistyped or out-of-range field in the JSON reader's own wording, followed by
 * a line and column. is_valid_email is checked separately as a loose shape test on a trimmed
 * address.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "mail/mail_config.h"

namespace welkinor {
namespace {

// Shared baseline in aggregate order: preset, email, username, display name, IMAP server, SMTP
// server and auth. Each test copies it and changes only the fields it needs.
MailConfig sample_config()
{
    return MailConfig {
        "other",
        "ann@example.org",
        "ann",
        "Ann Example",
        MailServer { "imap.example.org", 993, Security::Tls },
        MailServer { "smtp.example.org", 587, Security::StartTls },
        MailAuth::Password,
    };
}

TEST(MailConfigJson, WritesAllSevenKeysInOrderCompact)
{
    struct Case {
        char const* name;
        MailConfig config;
        std::string_view expected;
    };
    // Two variants of the baseline. The first has no display name, which the writer emits as an
    // explicit null rather than leaving the key out. The second swaps auth, drops IMAP security to
    // plain and sets SMTP port 0, showing that port 0 is written as is.
    auto without_name = sample_config();
    without_name.display_name.reset();
    auto microsoft = sample_config();
    microsoft.auth = MailAuth::Microsoft;
    microsoft.imap.security = Security::Plain;
    microsoft.smtp.port = 0;
    Case const cases[] {
        { "display name", sample_config(),
            R"({"preset":"other","email":"ann@example.org","username":"ann","displayName":"Ann Example",)"
            R"("imap":{"host":"imap.example.org","port":993,"security":"tls"},)"
            R"("smtp":{"host":"smtp.example.org","port":587,"security":"starttls"},"auth":"password"})" },
        { "no display name", without_name,
            R"({"preset":"other","email":"ann@example.org","username":"ann","displayName":null,)"
            R"("imap":{"host":"imap.example.org","port":993,"security":"tls"},)"
            R"("smtp":{"host":"smtp.example.org","port":587,"security":"starttls"},"auth":"password"})" },
        { "microsoft, plain", microsoft,
            R"({"preset":"other","email":"ann@example.org","username":"ann","displayName":"Ann Example",)"
            R"("imap":{"host":"imap.example.org","port":993,"security":"plain"},)"
            R"("smtp":{"host":"smtp.example.org","port":0,"security":"starttls"},"auth":"microsoft"})" },
    };
    // Each case round-trips. The written text must match byte for byte, and reading it back must
    // give a config equal to the input, so writer and reader agree on every key and every enum
    // spelling.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const text = mail_config_json(c.config);
        EXPECT_EQ(text, c.expected);
        auto const back = read_mail_config(text);
        // ASSERT rather than EXPECT, so a failed read ends the test before value() is taken from
        // an error result.
        ASSERT_FALSE(back.is_error()) << back.error().text;
        EXPECT_EQ(back.value(), c.config);
    }
}

TEST(ReadMailConfig, OptionalKeysDefaultAndUnknownKeysAreIgnored)
{
    // Keys come in any order, and unknown keys at the top level and inside smtp are skipped.
    // displayName and auth are absent. Port 65535, the u16 maximum, and port 0 are both accepted.
    auto const read = read_mail_config(
        R"({"smtp":{"security":"plain","port":65535,"host":"localhost","extra":1},"x":[1,2],)"
        R"("imap":{"host":"h","port":0,"security":"starttls"},"username":"u","email":"e@x.org","preset":"gmail"})");
    ASSERT_FALSE(read.is_error()) << read.error().text;
    // An absent displayName reads as nullopt and an absent auth as Password.
    EXPECT_EQ(read.value(),
        (MailConfig { "gmail", "e@x.org", "u", std::nullopt, MailServer { "h", 0, Security::StartTls },
            MailServer { "localhost", 65535, Security::Plain }, MailAuth::Password }));

    // An explicit null displayName also reads as nullopt, and "microsoft" in lower case selects
    // MailAuth::Microsoft.
    auto const null_name = read_mail_config(R"({"preset":"p","email":"e","username":"u","displayName":null,)"
                                            R"("imap":{"host":"h","port":1,"security":"tls"},)"
                                            R"("smtp":{"host":"h","port":2,"security":"tls"},"auth":"microsoft"})");
    ASSERT_FALSE(null_name.is_error()) << null_name.error().text;
    EXPECT_EQ(null_name.value().display_name, std::nullopt);
    EXPECT_EQ(null_name.value().auth, MailAuth::Microsoft);
}

// The JSON reader words the faults; this pins which fault the config reader reports first.
TEST(ReadMailConfig, FaultsAreTheReadersDescriptions)
{
    // A valid server object spliced in through fmt::format's {0}, so each case breaks only what it
    // means to break. Literal braces in those format strings are doubled.
    constexpr std::string_view server = R"({"host":"h","port":993,"security":"tls"})";
    auto const with = [&](std::string_view members) { return fmt::format("{{{}}}", members); };
    struct Case {
        std::string text;
        std::string_view fault;
    };
    // Enum spellings are case sensitive, ports must fit 0 to 65535, displayName must be a string
    // or null, and a top level that is not an object fails on its shape. Where a text breaks
    // several rules, the expected text is the fault reported first.
    Case const cases[] {
        { "{}", "missing field `preset`" },
        { with(fmt::format(R"("imap":{0},"smtp":{0},"username":"u","preset":"p")", server)), "missing field `email`" },
        { with(fmt::format(R"("imap":{0},"smtp":{0},"email":"e","preset":"p")", server)), "missing field `username`" },
        { with(R"("preset":"p","email":"e","username":"u")"), "missing field `imap`" },
        { with(fmt::format(R"("preset":"p","email":"e","username":"u","imap":{})", server)), "missing field `smtp`" },
        { with(fmt::format(R"("preset":"p","email":"e","username":"u","smtp":{},"imap":{{"security":"tls"}})",
              server)),
            "missing field `host`" },
        { with(fmt::format(R"("preset":"p","email":"e","username":"u","smtp":{},"imap":{{"host":"h","security":"tls"}})",
              server)),
            "missing field `port`" },
        { with(fmt::format(R"("preset":"p","email":"e","email":"f","username":"u","imap":{0},"smtp":{0})", server)),
            "duplicate field `email`" },
        { with(R"("preset":"p","email":"e","username":"u","imap":{"host":"h","port":1,"port":2,"security":"tls"})"),
            "duplicate field `port`" },
        { with(fmt::format(R"("preset":"p","email":"e","username":"u","imap":{0},"smtp":{0},"auth":"Microsoft")",
              server)),
            "unknown variant `Microsoft`, expected `password` or `microsoft`" },
        { with(fmt::format(R"("preset":"p","email":"e","username":"u","imap":{0},)"
                           R"("smtp":{{"host":"h","port":1,"security":"TLS"}})",
              server)),
            "unknown variant `TLS`, expected one of `tls`, `starttls`, `plain`" },
        { with(fmt::format(R"("preset":"p","email":"e","username":"u","imap":{0},)"
                           R"("smtp":{{"host":"h","port":65536,"security":"tls"}})",
              server)),
            "invalid value: integer `65536`, expected u16" },
        { with(fmt::format(R"("preset":"p","email":"e","username":"u","imap":{0},)"
                           R"("smtp":{{"host":"h","port":-1,"security":"tls"}})",
              server)),
            "invalid value: integer `-1`, expected u16" },
        { with(fmt::format(R"("preset":"p","email":"e","username":"u","displayName":7,"imap":{0},"smtp":{0})", server)),
            "invalid type: integer `7`, expected a string" },
        { "[]", "invalid length 0, expected struct MailConfig with 7 elements" },
        { "not json", "expected ident" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const read = read_mail_config(c.text);
        ASSERT_TRUE(read.is_error());
        EXPECT_TRUE(read.error().text.starts_with(c.fault)) << read.error().text;
        EXPECT_NE(read.error().text.find(" at line 1 column "), std::string::npos) << read.error().text;
    }
}

TEST(IsValidEmail, LooseAddressCheck)
{
    struct Case {
        std::string_view text;
        bool valid;
    };
    // As the cases read: whitespace around the address, including non-ASCII spaces, is trimmed.
    // After that, no whitespace, angle bracket or comma may remain. Something must precede the
    // last @. The part after it must hold a dot that is neither its first nor its last character.
    Case const cases[] {
        { "ann@example.org", true },
        { " \t ann@example.org \n", true },
        { "\u00a0ann@example.org\u3000", true },
        { "ann@office@example.org", true },
        { "@office@example.org", true },
        { "ann@a.b", true },
        { "ann@example", false },
        { "ann.smith@example", false },
        { "@example.org", false },
        { "ann@.example.org", false },
        { "ann@example.org.", false },
        { "Ann <ann@example.org>", false },
        { "<ann@example.org>", false },
        { "ann@example.org>", false },
        { "ann,bob@example.org", false },
        { "ann smith@example.org", false },
        { "ann\u00a0smith@example.org", false },
        { "ann\u2003smith@example.org", false },
        { "ann@exam\tple.org", false },
        { "", false },
        { "   ", false },
        { "ann", false },
        // No other checks: odd characters and an empty label pass.
        { "\xff@example..org", true },
    };
    // SCOPED_TRACE labels any failure with the input, since the same EXPECT runs for every row.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_valid_email(c.text), c.valid);
    }
}

}
}
