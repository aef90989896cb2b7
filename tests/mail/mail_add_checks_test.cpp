/*
 * Tests the steps that add a mail account. read_new_mailbox turns JSON arguments into a
 * NewMailbox, and check_new_mailbox refuses bad input or returns a cleaned config plus password.
 * store_new_mailbox writes that config as a connection row and the password to the secret store,
 * and mail_list reads the mail rows back. The store tests share the MailDataTest fixture's data,
 * store, add_row and add_mailbox.
 */
#include <gtest/gtest.h>

#include "mail/mail_commands.h"
#include "mail_data_fixture.h"

namespace welkinor {
namespace {

using json::Json;

// An unencrypted server on localhost, port 1143. The cases show that Plain security passes only
// when the host is one of these loopback forms.
MailServer const local_plain { "localhost", 1143, Security::Plain };

// A mailbox that passes every check: preset "other", both servers on TLS. Each case changes one
// thing in a fresh copy, so the message it expects comes from that change alone.
NewMailbox other_mailbox()
{
    return NewMailbox { "other", "ann@example.org", "pw", std::nullopt, std::nullopt,
        MailServer { "imap.example.org", 993, Security::Tls }, MailServer { "smtp.example.org", 465, Security::Tls } };
}

// Turns the result into one string, either the refusal text or "accepted", so a case lists its
// expectation as one value.
std::string refusal(NewMailbox const& entered)
{
    auto const checked = check_new_mailbox(entered);
    return checked.is_error() ? checked.error().text : "accepted";
}

// The cases fix the order of refusals. The preset is checked before the address, the address
// before the password, and the password before the servers. Both servers must exist before either
// host or port is looked at. IMAP is checked fully, security included, before SMTP. So "imap
// checked first" has both an SMTP port of 0 and a plain IMAP server, and the IMAP security refusal
// wins.
TEST(CheckNewMailbox, RefusalsInTheirOrder)
{
    struct Case {
        char const* name;
        // Mutates the case's own copy of the baseline mailbox.
        std::function<void(NewMailbox&)> change;
        std::string_view expected;
    };
    Case const cases[] {
        { "unknown preset", [](NewMailbox& m) { m.preset = "Gmail"; }, "unknown mail provider 'Gmail'" },
        { "unknown before the address", [](NewMailbox& m) { m.preset = "aol"; m.email = "x"; },
            "unknown mail provider 'aol'" },
        { "microsoft", [](NewMailbox& m) { m.preset = "outlook"; m.email = "x"; },
            "Outlook, Hotmail and Microsoft 365 connect with Sign in with Microsoft, not a password." },
        { "address", [](NewMailbox& m) { m.email = "Ann <ann@example.org>"; m.password = ""; },
            "That does not look like an email address." },
        // Addresses that look like one but that no send could use: the mailbox is every mail's sender.
        { "non-ASCII domain", [](NewMailbox& m) { m.email = "ann@b\u00fccher.de"; }, "That does not look like an email address." },
        { "non-ASCII local part", [](NewMailbox& m) { m.email = "j\u00f6rg@example.org"; }, "That does not look like an email address." },
        { "two at signs", [](NewMailbox& m) { m.email = "ann@home@example.org"; }, "That does not look like an email address." },
        { "punycode domain", [](NewMailbox& m) { m.email = " ann@xn--pld.com "; }, "accepted" },
        { "blank password", [](NewMailbox& m) { m.password = " \t "; m.imap.reset(); },
            "Paste the app password first." },
        { "gmail password of spaces", [](NewMailbox& m) { m.preset = "gmail"; m.password = "    "; },
            "Paste the app password first." },
        { "no imap", [](NewMailbox& m) { m.imap.reset(); }, "Fill in the IMAP server." },
        { "neither server", [](NewMailbox& m) { m.imap.reset(); m.smtp.reset(); }, "Fill in the IMAP server." },
        { "both exist before either is checked", [](NewMailbox& m) { m.imap->host = ""; m.smtp.reset(); },
            "Fill in the SMTP server." },
        { "blank imap host", [](NewMailbox& m) { m.imap->host = " \n"; }, "Fill in the IMAP server and port." },
        { "imap port 0", [](NewMailbox& m) { m.imap->port = 0; }, "Fill in the IMAP server and port." },
        { "smtp port 0", [](NewMailbox& m) { m.smtp->port = 0; }, "Fill in the SMTP server and port." },
        { "imap checked first", [](NewMailbox& m) { m.smtp->port = 0; m.imap->security = Security::Plain; },
            "The IMAP server must use TLS or STARTTLS: Welkinor never sends your password unencrypted over the "
            "network." },
        { "plain smtp elsewhere", [](NewMailbox& m) { m.smtp->security = Security::Plain; },
            "The SMTP server must use TLS or STARTTLS: Welkinor never sends your password unencrypted over the "
            "network." },
        { "LOCALHOST is not local", [](NewMailbox& m) { m.imap = local_plain; m.imap->host = "LOCALHOST"; },
            "The IMAP server must use TLS or STARTTLS: Welkinor never sends your password unencrypted over the "
            "network." },
        { "127.0.0.2 is not local", [](NewMailbox& m) { m.imap = local_plain; m.imap->host = "127.0.0.2"; },
            "The IMAP server must use TLS or STARTTLS: Welkinor never sends your password unencrypted over the "
            "network." },
        { "plain on localhost", [](NewMailbox& m) { m.imap = local_plain; }, "accepted" },
        { "plain on ::1", [](NewMailbox& m) { m.imap = local_plain; m.imap->host = "::1"; m.smtp = m.imap; },
            "accepted" },
        { "plain on [::1]", [](NewMailbox& m) { m.smtp = local_plain; m.smtp->host = "[::1]"; }, "accepted" },
        { "plain on 127.0.0.1 with blanks", [](NewMailbox& m) { m.smtp = local_plain; m.smtp->host = " 127.0.0.1 "; },
            "accepted" },
    };
    // Each case rebuilds the baseline, so one case's change never leaks into the next.
    // SCOPED_TRACE puts the case name on any failure.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto entered = other_mailbox();
        c.change(entered);
        EXPECT_EQ(refusal(entered), c.expected);
    }
}

// Spaces around the email and password are trimmed. Spaces inside an "other" password are kept. A
// blank username falls back to the email, with the letter case as typed.
TEST(CheckNewMailbox, CleansWhatItStores)
{
    auto entered = other_mailbox();
    entered.email = "  Ann@Example.org\t";
    entered.password = "  abcd efgh ijkl mnop \n";
    // The \r and \n each become a space, which gives "Ann  Example" with two spaces.
    entered.display_name = " Ann\r\nExample ";
    entered.username = "   ";
    entered.imap->host = " imap.example.org ";
    // Plain security is accepted here because the trimmed host is 127.0.0.1.
    entered.smtp = MailServer { " 127.0.0.1 ", 2525, Security::Plain };
    auto const checked = check_new_mailbox(entered);
    ASSERT_FALSE(checked.is_error()) << checked.error().text;
    EXPECT_EQ(checked.value().password, "abcd efgh ijkl mnop");
    EXPECT_EQ(checked.value().config,
        (MailConfig { "other", "Ann@Example.org", "Ann@Example.org", "Ann  Example",
            MailServer { "imap.example.org", 993, Security::Tls }, MailServer { "127.0.0.1", 2525, Security::Plain },
            MailAuth::Password }));

    // A display name of nothing but whitespace, including U+3000, is stored as absent. The
    // username is trimmed and kept.
    entered.display_name = " \u3000 ";
    entered.username = " ann ";
    auto const blank_name = check_new_mailbox(entered);
    ASSERT_FALSE(blank_name.is_error()) << blank_name.error().text;
    EXPECT_EQ(blank_name.value().config.display_name, std::nullopt);
    EXPECT_EQ(blank_name.value().config.username, "ann");
}

// With a preset, the preset's servers replace the entered ones, even a local plain IMAP server.
// Only the gmail preset removes spaces inside the password.
TEST(CheckNewMailbox, PresetServersWinAndOnlyGmailDropsInnerSpaces)
{
    auto entered = other_mailbox();
    entered.preset = "gmail";
    entered.password = " abcd efgh\u00a0ijkl mnop ";
    entered.imap = local_plain;
    auto const gmail = check_new_mailbox(entered);
    ASSERT_FALSE(gmail.is_error()) << gmail.error().text;
    // Only U+0020 goes: the no-break space inside stays.
    EXPECT_EQ(gmail.value().password, "abcdefgh\u00a0ijklmnop");
    EXPECT_EQ(gmail.value().config.preset, "gmail");
    EXPECT_EQ(gmail.value().config.imap, (MailServer { "imap.gmail.com", 993, Security::Tls }));
    EXPECT_EQ(gmail.value().config.smtp, (MailServer { "smtp.gmail.com", 465, Security::Tls }));

    // icloud is accepted with both servers absent, since the preset supplies them.
    entered.preset = "icloud";
    entered.imap.reset();
    entered.smtp.reset();
    auto const icloud = check_new_mailbox(entered);
    ASSERT_FALSE(icloud.is_error()) << icloud.error().text;
    // Outside gmail the password is only trimmed at its ends.
    EXPECT_EQ(icloud.value().password, "abcd efgh\u00a0ijkl mnop");
    EXPECT_EQ(icloud.value().config.smtp, (MailServer { "smtp.mail.me.com", 587, Security::StartTls }));
}

// Trimming comes first, then every \r and every \n becomes a space. That is why "C\r\nD" turns
// into "C  D". An absent value stays absent.
TEST(TrimOneLine, TrimsThenFlattensLineBreaks)
{
    EXPECT_EQ(trim_one_line(std::nullopt), std::nullopt);
    EXPECT_EQ(trim_one_line("  "), "");
    EXPECT_EQ(trim_one_line("\r\nA\rB\nC\r\nD\n"), "A B C  D");
}

TEST(ReadNewMailbox, ArgumentShape)
{
    // The unknown field "x" is ignored. A null displayName or smtp reads as absent.
    auto const full = read_new_mailbox(Json::parse(R"({"preset":"other","email":"a@b.c","password":"p",
        "displayName":null,"username":"u","imap":{"host":"h","port":993,"security":"tls"},"smtp":null,"x":1})"));
    ASSERT_FALSE(full.is_error()) << full.error().text;
    EXPECT_EQ(full.value().username, "u");
    EXPECT_EQ(full.value().display_name, std::nullopt);
    EXPECT_EQ(full.value().imap, (MailServer { "h", 993, Security::Tls }));
    EXPECT_EQ(full.value().smtp, std::nullopt);

    struct Case {
        char const* text;
        std::string_view fault;
    };
    // Each case names the fault that read_new_mailbox reports. A port must fit 16 bits, so 70000
    // is refused. Security must be one of the three lowercase names.
    Case const cases[] {
        { R"({"email":"a","password":"p"})", "missing field `preset`" },
        { R"({"preset":"other","email":"a"})", "missing field `password`" },
        { R"({"preset":"other","email":"a","password":"p","imap":{"host":"h","security":"tls"}})",
            "missing field `port`" },
        { R"({"preset":"other","email":"a","password":"p","smtp":{"host":"h","port":70000,"security":"tls"}})",
            "invalid value: integer `70000`, expected u16" },
        { R"({"preset":"other","email":"a","password":"p","smtp":{"host":"h","port":1,"security":"ssl"}})",
            "unknown variant `ssl`, expected one of `tls`, `starttls`, `plain`" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const read = read_new_mailbox(Json::parse(c.text));
        // An unreadable argument must always give an error, never a partly filled mailbox.
        ASSERT_TRUE(read.is_error());
        EXPECT_EQ(read.error().text, c.fault);
    }
}

// Uses the fixture's data, its secret store and its helpers for adding rows.
class StoreNewMailboxTest : public testing::MailDataTest { };

// The row is named after the email and holds the config JSON. The password lives only in the
// store, under the entry name tied to the new row's id.
TEST_F(StoreNewMailboxTest, AddsTheRowWithThePasswordOnlyInTheStore)
{
    auto checked = check_new_mailbox(other_mailbox());
    ASSERT_FALSE(checked.is_error());
    auto const id = store_new_mailbox(*data, checked.value());
    ASSERT_FALSE(id.is_error()) << id.error().text;
    auto const rows = load_connections(*data).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "mail");
    EXPECT_EQ(rows[0].name, "ann@example.org");
    EXPECT_EQ(rows[0].config_json, mail_config_json(checked.value().config));
    EXPECT_EQ(rows[0].config_json.find("\"pw\""), std::string::npos);
    EXPECT_EQ(store->entries(), (std::map<std::string, std::string> { { testing::own_entry_name(*data, id.value()), "pw" } }));
}

TEST_F(StoreNewMailboxTest, RefusesAnAddressAlreadyConnectedIgnoringAsciiCase)
{
    // Two mail rows for the same address and one ai row already exist before the new mailbox is
    // stored.
    add_row("mail", R"({"email":"ann@example.org"})", "x");
    add_row("ai", R"({"preset":"openai","baseUrl":""})", "key");
    add_mailbox("ann@example.org");
    auto entered = other_mailbox();
    // The entered address differs from the stored one only in ASCII case and surrounding blanks.
    entered.email = " ANN@example.ORG ";
    auto const checked = check_new_mailbox(entered);
    ASSERT_FALSE(checked.is_error());
    auto const again = store_new_mailbox(*data, checked.value());
    ASSERT_TRUE(again.is_error());
    // The refusal repeats the address as cleaned: trimmed, with its case kept.
    EXPECT_EQ(again.error().text, "ANN@example.ORG is already connected. To change its password, add the address again.");
    // A refused duplicate adds neither a row nor a store entry, so three of each remain.
    EXPECT_EQ(load_connections(*data).value().size(), 3u);
    EXPECT_EQ(store->entries().size(), 3u);

    // Only ASCII letters fold: a dotless i is another address. The check refuses such an address,
    // so the mailbox is made here directly, as another way in could store one.
    auto dotless = checked.value();
    // U+0131 does not fold to i, so the store step sees a different address and adds it.
    dotless.config.email = "ann@examp\u0131e.org";
    EXPECT_FALSE(store_new_mailbox(*data, dotless).is_error());
}

TEST_F(StoreNewMailboxTest, RefusedSecretLeavesNoRow)
{
    // Every secret write now fails with this text.
    store->fail_with(Error { "the keyring is locked" });
    auto const stored = store_new_mailbox(*data, check_new_mailbox(other_mailbox()).value());
    ASSERT_TRUE(stored.is_error());
    EXPECT_EQ(stored.error().text, "the keyring is locked");
    // When the secret cannot be written, no connection row is left behind.
    EXPECT_TRUE(load_connections(*data).value().empty());
}

class MailListTest : public testing::MailDataTest { };

// An empty table lists as an empty array. Rows whose config has no email are skipped, and so are
// non-mail rows. What remains comes in id order, with only id, email, preset and both hosts.
TEST_F(MailListTest, ListsReadableMailConnectionsInIdOrder)
{
    EXPECT_EQ(mail_list(*data).value(), json::OrderedJson::array());
    auto const first = add_mailbox("first@example.org");
    add_row("mail", R"({"preset":"other"})", "x");
    add_row("ai", R"({"preset":"openai","baseUrl":""})", "key");
    auto microsoft = testing::mail_config_for("ms@outlook.com");
    microsoft.preset = "outlook";
    microsoft.auth = MailAuth::Microsoft;
    microsoft.smtp.host = "smtp.office365.com";
    // A Microsoft mailbox is listed the same way; its auth kind does not appear in the list.
    auto const second = add_row("mail", mail_config_json(microsoft), "token");
    auto const list = mail_list(*data);
    ASSERT_FALSE(list.is_error()) << list.error().text;
    EXPECT_EQ(json::dump(list.value()),
        fmt::format(R"([{{"id":{},"email":"first@example.org","preset":"other","imapHost":"imap.example.org",)"
                    R"("smtpHost":"smtp.example.org"}},{{"id":{},"email":"ms@outlook.com","preset":"outlook",)"
                    R"("imapHost":"imap.example.org","smtpHost":"smtp.office365.com"}}])",
            first, second));
}

}
}
