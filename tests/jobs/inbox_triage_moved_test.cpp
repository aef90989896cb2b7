// An address whose mailbox moves to another server that reports the same UIDVALIDITY (a migration
// that keeps it, or two servers that number from small values) is read as a new inbox: every new
// mail there gets its reply, and nothing already answered on the old server goes out again. The
// mailbox is removed through the real removal path and added back pointing at the new server.
// Runs against two real Dovecots; replies go out through the email sender to a real aiosmtpd.

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data/connections.h"
#include "replies_decided_fixture.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;

class MailboxMovedTest : public testing::RepliesDecidedTest {
protected:
    MailboxMovedTest() { inbox_uid_validity = 1765800000; }

    // robin@'s mailbox is removed, then added back pointing at the new server, which `on_new`
    // fills first (the mail `seed_question` seeds from then on lands there).
    template<typename Fill>
    void move_to_new_server(Fill&& on_new)
    {
        ASSERT_FALSE(delete_connection(*state->data, mailbox_id).is_error());
        old_server = std::exchange(dovecot, start_dovecot());
        ASSERT_EQ(dovecot->failure(), "");
        on_new();
        mailbox_id = connect();
    }

    // What the run's log said of the saved place.
    std::string place_notes()
    {
        return text("SELECT group_concat(level || ' ' || message, ' | ') FROM log WHERE source = 'inbox-triage' "
                    "AND message LIKE 'the saved place%'")
            .value_or("");
    }

    std::string moved_note() const
    {
        return fmt::format("info the saved place in the inbox was read from 127.0.0.1:{}, not from this mailbox's server "
                           "127.0.0.1:{}: reading the last two days instead",
            old_server->plain_port(), dovecot->plain_port());
    }

    // Every new mail's reply went out once, to its sender, and nothing more.
    void expect_sent_to(std::vector<std::string> const& recipients)
    {
        ASSERT_TRUE(testing::wait_until([&] { return finished_sends.load() == static_cast<int>(recipients.size()); }, 60s));
        EXPECT_EQ(smtp->messages().size(), recipients.size());
        EXPECT_EQ(text("SELECT group_concat(to_addr, ' ') FROM (SELECT to_addr FROM sent ORDER BY id)"),
            fmt::format("{}", fmt::join(recipients, " ")));
        EXPECT_EQ(waiting().size(), 0u);
    }

    std::unique_ptr<testing::DovecotServer> old_server;
};

// The new server already holds mail at UIDs at or below the old server's saved place, and its next
// UID is above it: eve@'s and karl@'s answered mail, migrated, and zoe@'s new question. Searched
// from the saved place, nothing would be new and zoe@ never read.
TEST_F(MailboxMovedTest, ANewServerHoldingMailBelowTheSavedPlaceIsReadFromItsLastTwoDays)
{
    trust("ask");
    std::string const eve = "Eve <eve@people.example>";
    answer_alone(eve, "Opening hours?", {}, "Mon, 14 Dec 2026 09:30:00 +0100");
    answer_alone("Karl <karl@people.example>", "Invoice", "<invoice-1@people.example>");
    answer_alone("Lena <lena@people.example>", "A table for four?", {}, "Mon, 14 Dec 2026 10:00:00 +0100");
    ASSERT_EQ(smtp->messages().size(), 3u);

    move_to_new_server([&] {
        seed_question(eve, "Opening hours?", {}, "Mon, 14 Dec 2026 09:30:00 +0100");
        seed_question("Karl <karl@people.example>", "Invoice", "<invoice-1@people.example>");
        seed_question("Zoe <zoe@people.example>", "Parking?", {}, "Tue, 15 Dec 2026 08:00:00 +0100");
    });
    trust("auto");
    auto const moved = run_ok(3, 1);
    EXPECT_EQ(moved.summary, "3 new: 3 need you (1 reply drafted), 0 worth knowing, 0 handled.");
    EXPECT_EQ(place_notes(), moved_note());
    auto const items = mail_items(moved.id);
    ASSERT_EQ(items.size(), 3u);
    for (auto const& item : items)
        EXPECT_EQ(item["drafted"], true) << item["subject"];
    expect_sent_to({ "eve@people.example", "karl@people.example", "lena@people.example", "zoe@people.example" });

    EXPECT_EQ(run_ok(0, 0).summary, "No new mail.");
    EXPECT_EQ(smtp->messages().size(), 4u);
}

// The new server is empty at the move, so the saved place is not taken (it also lies beyond the
// new inbox's next UID). zoe@'s question then takes UID 1, where eve@'s answered question lay on
// the old server: it is another mail, and gets its own reply.
TEST_F(MailboxMovedTest, ANewMailAtTheUidOfAnAnsweredOneOnTheOldServerGetsItsOwnReply)
{
    trust("ask");
    answer_alone("Eve <eve@people.example>", "Opening hours?", {}, "Mon, 14 Dec 2026 09:30:00 +0100");

    move_to_new_server([] {});
    trust("auto");
    EXPECT_EQ(run_ok(0, 0).summary, "No new mail.");
    EXPECT_EQ(place_notes(), moved_note());

    seed_question("Zoe <zoe@people.example>", "Opening hours?", {}, "Tue, 15 Dec 2026 08:00:00 +0100");
    auto const zoe = run_ok(1, 1);
    EXPECT_EQ(zoe.summary, "1 new: 1 need you (1 reply drafted), 0 worth knowing, 0 handled.");
    EXPECT_EQ(digest_item(zoe.id), "🔴 Needs you (1)\n• Zoe: Opening hours? — asks ✍ reply drafted");
    expect_sent_to({ "eve@people.example", "zoe@people.example" });
    // Two mails at one place, two keys: the send guard holds for each.
    EXPECT_EQ(number("SELECT COUNT(DISTINCT stage_key) FROM sent"), 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM sent WHERE stage_key LIKE 'reply:uid:1765800000:1:mark:%'"), 2);

    EXPECT_EQ(run_ok(0, 0).summary, "No new mail.");
    EXPECT_EQ(smtp->messages().size(), 2u);
}

}
}
