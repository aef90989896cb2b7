/*
 * Seeds a test Dovecot inbox with the benchmark messages, builds the mailbox configuration that
 * reaches it over plain IMAP on loopback, and reads every message back through the IMAP client.
 * read_all runs EXAMINE, SEARCH, two FETCHes and LOGOUT in a fixed order on one session and checks
 * their outcomes only after logging out. median picks the middle value of a sorted copy.
 */
#include "bench_mail.h"

#include <algorithm>

#include <fmt/format.h>

#include "mail/imap_connect.h"

namespace welkinor::bench {

std::size_t seed_bench_inbox(testing::DovecotServer& server)
{
    std::size_t total = 0;
    for (int i = 1; i <= message_count; ++i) {
        auto const text = bench_message(i);
        total += text.size();
        server.seed_inbox("alice@example.com", text, i);
    }
    return total;
}

Mailbox bench_mailbox(std::uint16_t plain_port)
{
    Mailbox mailbox;
    mailbox.config.preset = "other";
    mailbox.config.email = "alice@example.com";
    mailbox.config.username = "alice@example.com";
    mailbox.config.imap = { "127.0.0.1", plain_port, Security::Plain };
    mailbox.config.smtp = { "127.0.0.1", 1, Security::Plain };
    mailbox.secret = "alice-password";
    return mailbox;
}

asio::awaitable<Result<std::size_t>> read_all(Runtime& runtime, Mailbox mailbox)
{
    auto opening = open_imap_session(runtime, std::move(mailbox));
    auto opened = co_await std::move(opening);
    // A failed open returns at once: there is no session to log out of.
    if (opened.is_error())
        co_return Error { mail_error_display(opened.error()) };
    auto& session = *opened.value();
    auto examining = session.examine("INBOX");
    auto examined = co_await std::move(examining);
    auto searching = session.uid_search("ALL");
    auto uids = co_await std::move(searching);
    auto sizing = session.uid_fetch("1:*", "(UID RFC822.SIZE)");
    auto sizes = co_await std::move(sizing);
    auto fetching = session.uid_fetch("1:*", "(UID BODY.PEEK[])");
    auto bodies = co_await std::move(fetching);
    // Logout is awaited before any result is checked, so the session ends even when an earlier
    // command failed; its own outcome is dropped.
    auto leaving = session.logout();
    (void)co_await std::move(leaving);
    if (examined.is_error() || uids.is_error() || sizes.is_error() || bodies.is_error())
        co_return Error { "a command failed" };
    std::size_t bytes = 0;
    for (auto const& fetch : bodies.value())
        bytes += fetch.section("BODY[]") ? fetch.section("BODY[]")->size() : 0;
    co_return bytes;
}

// Takes the values by copy so the sort leaves the caller's vector as it was.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // For an even count this is the upper of the two middle values: {1, 2, 3, 4} gives values[2] =
    // 3.
    return values[values.size() / 2];
}

}
