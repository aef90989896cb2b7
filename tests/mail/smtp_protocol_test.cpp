// The pure pieces of the SMTP client: reading replies, building commands, DATA, judging failures.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/smtp_commands.h"
#include "mail/smtp_failure.h"
#include "mail/smtp_reply.h"

using namespace welkinor;

namespace {

// Parses a byte string that the test expects to be valid, and reports any parse error with its
// text. On error it returns an empty vector, so the caller's size assertion fails instead of
// reading a value that is not there.
std::vector<SmtpReply> replies_of(std::string_view bytes)
{
    auto replies = parse_smtp_replies(bytes);
    EXPECT_FALSE(replies.is_error()) << replies.error().text;
    return replies.is_error() ? std::vector<SmtpReply> {} : replies.release_value();
}

TEST(SmtpReplyTest, ReadsSingleAndMultiLineReplies)
{
    // The input mixes CRLF with a bare LF ("250-SIZE 1000\n"), joins "250-" continuation lines
    // into one reply, has a bare code with no text ("354"), and ends with text that has a double
    // inner space and trailing spaces.
    auto const replies = replies_of("220 mail.example ESMTP ready\r\n"
                                    "250-mail.example greets you\r\n"
                                    "250-SIZE 1000\n"
                                    "250 STARTTLS\r\n"
                                    "354\r\n"
                                    "535 5.7.8  bad  \r\n");
    // There are four replies and not six, because the three 250 lines form a single reply.
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].code, 220);
    EXPECT_EQ(replies[0].text(), "mail.example ESMTP ready");
    EXPECT_EQ(replies[1].code, 250);
    EXPECT_EQ(replies[1].lines, (std::vector<std::string> { "mail.example greets you", "SIZE 1000", "STARTTLS" }));
    // text() joins the reply's lines with single spaces, in the order they arrived.
    EXPECT_EQ(replies[1].text(), "mail.example greets you SIZE 1000 STARTTLS");
    EXPECT_EQ(replies[2].code, 354);
    EXPECT_EQ(replies[2].text(), "");
    // 354 is the only code here that the test expects to be intermediate. It has no text at all.
    EXPECT_TRUE(replies[2].is_intermediate());
    // Trailing spaces are trimmed from a line, but the double space inside it stays.
    EXPECT_EQ(replies[3].text(), "5.7.8  bad");
}

TEST(SmtpReplyTest, LeavesOutAnUnfinishedReply)
{
    // The last two lines start a 250 reply with "250-" but never close it with "250 ". The
    // unfinished reply is left out of the result, and this is not counted as an error.
    auto const replies = replies_of("250 ok\r\n250-first\r\n250-second\r\n");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].text(), "ok");
}

TEST(SmtpReplyTest, RefusesLinesThatAreNotReplies)
{
    struct Case {
        std::string bytes;
        std::string error;
    };
    // Codes 150 and 650 have three digits, yet they are refused with the same message as text that
    // has no digits. The last case exceeds max_line_length by its four-byte "250 " prefix.
    std::vector<Case> const cases {
        { "hello there\r\n", "a reply line does not begin with a three-digit code" },
        { "25 ok\r\n", "a reply line does not begin with a three-digit code" },
        { "\r\n", "a reply line does not begin with a three-digit code" },
        { "150 not an smtp code\r\n", "a reply line does not begin with a three-digit code" },
        { "650 not an smtp code\r\n", "a reply line does not begin with a three-digit code" },
        { "250ok\r\n", "a reply line has no separator after its code" },
        { "250-one\r\n251 two\r\n", "the lines of a reply carry different codes" },
        { "250 " + std::string(SmtpReplyReader::max_line_length, 'x') + "\r\n", "a reply line is too long" },
    };
    for (auto const& c : cases) {
        auto const replies = parse_smtp_replies(c.bytes);
        ASSERT_TRUE(replies.is_error()) << c.bytes;
        EXPECT_EQ(replies.error().text, c.error) << c.bytes;
    }
}

TEST(SmtpReplyTest, CapsTheNumberOfLines)
{
    std::string bytes;
    // This loop runs max_lines + 1 times, so the continuation lines alone go one past the cap and
    // the whole parse fails.
    for (std::size_t i = 0; i <= SmtpReplyReader::max_lines; ++i)
        bytes += "250-x\r\n";
    EXPECT_TRUE(parse_smtp_replies(bytes).is_error());

    SmtpReplyReader reader;
    // max_lines - 1 continuation lines plus one final line make exactly max_lines, which is
    // accepted, so the cap is inclusive. With a cap of 3, for example, the loop adds "250-x" twice
    // and "250 x" brings the total to 3.
    for (std::size_t i = 0; i + 1 < SmtpReplyReader::max_lines; ++i)
        ASSERT_FALSE(reader.add_line("250-x").is_error());
    // add_line gives a result that holds an optional reply. The reply is present only once a final
    // line (code followed by a space) closes it.
    auto last = reader.add_line("250 x");
    ASSERT_FALSE(last.is_error());
    ASSERT_TRUE(last.value().has_value());
    EXPECT_EQ(last.value()->lines.size(), SmtpReplyReader::max_lines);
}

TEST(SmtpReplyTest, ReaderStartsAnewAfterAnError)
{
    SmtpReplyReader reader;
    ASSERT_FALSE(reader.add_line("250-one").is_error());
    // The error makes the reader drop the partial "250-one" reply, which in_progress() then
    // confirms.
    EXPECT_TRUE(reader.add_line("garbage").is_error());
    EXPECT_FALSE(reader.in_progress());
    auto reply = reader.add_line("221 bye");
    ASSERT_FALSE(reply.is_error());
    ASSERT_TRUE(reply.value().has_value());
    // The new reply holds only its own line, with nothing left over from the discarded one.
    EXPECT_EQ(reply.value()->lines, std::vector<std::string> { "bye" });
}

TEST(SmtpEhloTest, ReadsStartTlsAndMechanismsInBothForms)
{
    struct Case {
        std::string bytes;
        bool starttls;
        std::vector<std::string> mechanisms;
    };
    // Case by case: STARTTLS and AUTH are ignored on the first line (the greeting), and keywords
    // are matched without regard to case. Mechanism names come back upper-cased ("Login" becomes
    // "LOGIN"). Both "AUTH=" and "AUTH " forms are read, and mechanisms from both lines are
    // collected in order with the repeated LOGIN kept once. "AUTHX" does not count as AUTH, and a
    // one-line reply has no extensions.
    std::vector<Case> const cases {
        { "250-mx greets STARTTLS AUTH PLAIN\r\n250 SIZE 10\r\n", false, {} },
        { "250-mx\r\n250-starttls\r\n250 auth plain Login\r\n", true, { "PLAIN", "LOGIN" } },
        { "250-mx\r\n250-AUTH=LOGIN PLAIN\r\n250 AUTH LOGIN XOAUTH2\r\n", false, { "LOGIN", "PLAIN", "XOAUTH2" } },
        { "250-mx\r\n250-AUTHX PLAIN\r\n250 8BITMIME\r\n", false, {} },
        { "250 mx only\r\n", false, {} },
    };
    for (auto const& c : cases) {
        auto const replies = replies_of(c.bytes);
        ASSERT_EQ(replies.size(), 1u) << c.bytes;
        auto const extensions = parse_ehlo_reply(replies[0]);
        EXPECT_EQ(extensions.starttls, c.starttls) << c.bytes;
        EXPECT_EQ(extensions.auth_mechanisms, c.mechanisms) << c.bytes;
    }
}

TEST(SmtpMechanismTest, TakesTheFirstPreferredMechanismOnOffer)
{
    SmtpExtensions offered;
    offered.auth_mechanisms = { "LOGIN", "PLAIN" };
    std::vector<SmtpMechanism> const password { SmtpMechanism::Plain, SmtpMechanism::Login };
    std::vector<SmtpMechanism> const microsoft { SmtpMechanism::XOAuth2 };
    // The client's preference list decides the choice. The server lists LOGIN first, yet Plain is
    // picked because it comes first in `password`. Without any overlap the result is nullopt.
    EXPECT_EQ(choose_smtp_mechanism(password, offered), SmtpMechanism::Plain);
    EXPECT_EQ(choose_smtp_mechanism(microsoft, offered), std::nullopt);

    offered.auth_mechanisms = { "LOGIN" };
    EXPECT_EQ(choose_smtp_mechanism(password, offered), SmtpMechanism::Login);
    offered.auth_mechanisms = { "XOAUTH2" };
    EXPECT_EQ(choose_smtp_mechanism(password, offered), std::nullopt);
    EXPECT_EQ(choose_smtp_mechanism(microsoft, offered), SmtpMechanism::XOAuth2);
}

TEST(SmtpCommandTest, BuildsCommandsAndRefusesLineBreaksInEveryArgument)
{
    EXPECT_EQ(ehlo_command("[127.0.0.1]").value(), "EHLO [127.0.0.1]\r\n");
    EXPECT_EQ(mail_from_command("me@example.com").value(), "MAIL FROM:<me@example.com>\r\n");
    EXPECT_EQ(rcpt_to_command("you@example.org").value(), "RCPT TO:<you@example.org>\r\n");
    EXPECT_EQ(smtp_command("NOOP").value(), "NOOP\r\n");

    // Each bad value contains a CR, an LF or both. The first one would smuggle in a second command
    // if it were passed through.
    for (std::string const bad : { "a\r\nRCPT TO:<x@y.z>", "a\nb", "a\rb", "\n" }) {
        EXPECT_TRUE(ehlo_command(bad).is_error());
        EXPECT_TRUE(mail_from_command(bad).is_error());
        auto const refused = rcpt_to_command(bad);
        ASSERT_TRUE(refused.is_error());
        // The error text must not echo the refused argument anywhere.
        EXPECT_EQ(refused.error().text.find(bad), std::string::npos);
        // Every argument is checked, not only the first; here the line break sits in the second.
        EXPECT_TRUE(smtp_command("X", { "fine", bad }).is_error());
    }
}

TEST(SmtpAuthTest, EncodesEachMechanism)
{
    EXPECT_EQ(base64_encode(""), "");
    // These are base64 padding examples: one input byte gives two "=" signs, two bytes give one,
    // and three bytes give none.
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");

    auto const plain = smtp_auth_exchange(SmtpMechanism::Plain, "user", "pass");
    // PLAIN sends an empty authorisation identity, then NUL, user, NUL and password, all in the
    // command itself. The explicit length of 10 is needed because construction from the bare
    // literal would stop at the first NUL.
    EXPECT_EQ(plain.command, "AUTH PLAIN " + base64_encode(std::string("\0user\0pass", 10)) + "\r\n");
    EXPECT_TRUE(plain.responses.empty());

    auto const login = smtp_auth_exchange(SmtpMechanism::Login, "user", "pass");
    EXPECT_EQ(login.command, "AUTH LOGIN\r\n");
    // LOGIN sends the bare command and then one base64 line each for the user and the password.
    EXPECT_EQ(login.responses, (std::vector<std::string> { "dXNlcg==\r\n", "cGFzcw==\r\n" }));

    // The literal is split after "\x01" because "\x01a" would be read as one longer hex escape,
    // swallowing the "a" of "auth".
    EXPECT_EQ(xoauth2_initial_response("me@example.com", "tok"), "user=me@example.com\x01" "auth=Bearer tok\x01\x01");
    auto const xoauth2 = smtp_auth_exchange(SmtpMechanism::XOAuth2, "me@example.com", "tok");
    EXPECT_EQ(xoauth2.command, "AUTH XOAUTH2 " + base64_encode(xoauth2_initial_response("me@example.com", "tok")) + "\r\n");
    // The XOAUTH2 exchange ends with a single empty line as its only later step.
    EXPECT_EQ(xoauth2.responses, std::vector<std::string> { "\r\n" });

    // A secret with a line break still makes one line per step.
    auto const odd = smtp_auth_exchange(SmtpMechanism::Login, "u\r\n", "p\r\nQUIT");
    for (auto const& line : odd.responses)
        EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 2);
}

TEST(SmtpDataTest, DotStuffsAndWritesEveryLineEndAsCrLf)
{
    struct Case {
        std::string message;
        std::string data;
    };
    // Bare LF and bare CR both become CRLF, and a missing final line end is added before the
    // ".\r\n" terminator. A line that starts with "." gets one more dot, a dot later in a line is
    // left alone, and blank lines survive. A lone "." line becomes "..", so it cannot end the DATA
    // early.
    std::vector<Case> const cases {
        { "", ".\r\n" },
        { "a\r\nb\r\n", "a\r\nb\r\n.\r\n" },
        { "a\nb", "a\r\nb\r\n.\r\n" },
        { "a\rb\r", "a\r\nb\r\n.\r\n" },
        { ".\r\n", "..\r\n.\r\n" },
        { "x\r\n.hidden\r\n..two\r\nnot.first\r\n", "x\r\n..hidden\r\n...two\r\nnot.first\r\n.\r\n" },
        { "x\n.\nQUIT\n", "x\r\n..\r\nQUIT\r\n.\r\n" },
        { "\r\n\r\n", "\r\n\r\n.\r\n" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(dot_stuffed_data(c.message), c.data) << c.message;
}

TEST(SmtpFailureTest, DescribesAndJudgesEachFailure)
{
    using Kind = SmtpFailure::Kind;
    struct Case {
        SmtpFailure failure;
        std::string description;
        MailError::Kind judged;
    };
    // The description reads "permanent error" for 5xx codes and "transient error" for 4xx codes.
    // 535 and 534 at Auth, and 530 at MailFrom, count as sign-in refusals, while 550 at RcptTo is
    // what the server said. Every non-refusal kind is judged Unreachable, and Internal with empty
    // text falls back to a fixed description.
    std::vector<Case> const cases {
        { SmtpFailure::refused(SmtpStep::Auth, 535, "5.7.8 no"), "permanent error (535): 5.7.8 no", MailError::Kind::SignInRefused },
        { SmtpFailure::refused(SmtpStep::Auth, 534, "weak"), "permanent error (534): weak", MailError::Kind::SignInRefused },
        { SmtpFailure::refused(SmtpStep::MailFrom, 530, "auth first"), "permanent error (530): auth first", MailError::Kind::SignInRefused },
        { SmtpFailure::refused(SmtpStep::RcptTo, 550, "no such user"), "permanent error (550): no such user", MailError::Kind::ServerSaid },
        { SmtpFailure::refused(SmtpStep::Greeting, 421, "busy"), "transient error (421): busy", MailError::Kind::ServerSaid },
        { SmtpFailure::of(Kind::Connection, SmtpStep::Connect, "refused"), "Connection error: refused", MailError::Kind::Unreachable },
        { SmtpFailure::of(Kind::Network, SmtpStep::Data, "closed"), "network error: closed", MailError::Kind::Unreachable },
        { SmtpFailure::of(Kind::Tls, SmtpStep::StartTls, "bad cert"), "tls error: bad cert", MailError::Kind::Unreachable },
        { SmtpFailure::of(Kind::Response, SmtpStep::Ehlo, "garbled"), "response error: garbled", MailError::Kind::Unreachable },
        { SmtpFailure::of(Kind::Internal, SmtpStep::RcptTo, ""), "internal client error", MailError::Kind::Unreachable },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.failure.description(), c.description);
        auto const error = mail_error_from_smtp(c.failure);
        EXPECT_EQ(error.kind, c.judged) << c.description;
        // The judged error carries the failure's description unchanged as its text.
        EXPECT_EQ(error.text, c.description);
    }

    auto const late = mail_error_from_smtp(SmtpFailure::time_out(Kind::Network, SmtpStep::Greeting, "no reply"));
    // A time-out turns into the fixed timeout error whatever its kind and step; the "no reply"
    // text is not kept.
    EXPECT_EQ(late, MailError::timeout("talking to the SMTP server"));
    // A sign-in refusal wins over a time-out; a refusal with any other code is what the server said.
    auto refused_late = SmtpFailure::refused(SmtpStep::Auth, 535, "no");
    refused_late.timed_out = true;
    EXPECT_EQ(mail_error_from_smtp(refused_late).kind, MailError::Kind::SignInRefused);
}

}
