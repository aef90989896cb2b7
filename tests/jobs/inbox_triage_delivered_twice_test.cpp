// One mail delivered twice: a mail server or a forwarder hands the same mail over again, and one
// copy lost its Message-ID on the way. The two copies are one mail with one reply, whichever copy
// comes first and whether both are read in one run or in two: under "ask" one draft waits and the
// phone counts one, under "auto" one reply reaches the correspondent.
// Runs against a real Dovecot; replies go out through the email sender to a real aiosmtpd.

#include <chrono>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "replies_decided_fixture.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;

// Which copy carries the Message-ID.
enum class CopyWithId : unsigned char { First, Last };
enum class Reading : unsigned char { OneRun, TwoRuns };
// Whether the copies carry a Date: without one, only the copy with a Message-ID tells that the two
// are one mail and not two mails of one sender, subject and text.
enum class Dated : unsigned char { Yes, No };

struct TwiceCase {
    CopyWithId with_id;
    std::string_view trust;
    Reading reading;
    Dated dated { Dated::Yes };
};

void PrintTo(TwiceCase const& c, std::ostream* out)
{
    *out << (c.with_id == CopyWithId::First ? "with the Message-ID first" : "with the Message-ID last") << ", " << c.trust
         << (c.reading == Reading::OneRun ? ", in one run" : ", in two runs") << (c.dated == Dated::No ? ", undated" : "");
}

class DeliveredTwiceTest : public testing::RepliesDecidedTest, public ::testing::WithParamInterface<TwiceCase> {
protected:
    enum class MessageId : unsigned char { Kept, Lost };

    void seed_copy(MessageId id, Dated dated)
    {
        seed_question(sender, subject, id == MessageId::Kept ? message_id : std::string_view(),
            dated == Dated::Yes ? date : std::string_view(), question);
    }

    static constexpr std::string_view sender = "Ann Berg <ann@people.example>";
    static constexpr std::string_view subject = "Roof repair";
    static constexpr std::string_view message_id = "<roof-1@people.example>";
    static constexpr std::string_view date = "Tue, 15 Dec 2026 10:00:00 +0100";
    static constexpr std::string_view question = "Could you come and look at the roof on Friday?";
};

TEST_P(DeliveredTwiceTest, TheTwoCopiesGetOneReply)
{
    auto const& [with_id, level, reading, dated] = GetParam();
    auto const first = with_id == CopyWithId::First ? MessageId::Kept : MessageId::Lost;
    auto const last = with_id == CopyWithId::First ? MessageId::Lost : MessageId::Kept;
    trust(level);
    seed_copy(first, dated);
    int read_last = 2;
    if (reading == Reading::TwoRuns) {
        mailbox_id = connect();
        ASSERT_EQ(run_ok(1, 1).summary, "1 new: 1 need you (1 reply drafted), 0 worth knowing, 0 handled.");
        seed_copy(last, dated);
        auto const later = run_ok(1, 0);
        EXPECT_EQ(later.summary, "1 new: 1 need you, 0 worth knowing, 0 handled.");
        EXPECT_EQ(digest_item(later.id), "🔴 Needs you (1)\n• Ann Berg: Roof repair — asks ✍ reply drafted");
        read_last = 1;
    } else {
        seed_copy(last, dated);
        mailbox_id = connect();
        auto const both = run_ok(2, 1);
        EXPECT_EQ(both.summary, "2 new: 2 need you (1 reply drafted), 0 worth knowing, 0 handled.");
        EXPECT_EQ(digest_item(both.id),
            "🔴 Needs you (2)\n• Ann Berg: Roof repair — asks ✍ reply drafted\n• Ann Berg: Roof repair — asks ✍ reply drafted");
    }

    EXPECT_EQ(number("SELECT COUNT(*) FROM approvals"), 1);
    ASSERT_FALSE(phone->texts().empty());
    if (level == "ask") {
        auto const drafts = waiting();
        ASSERT_EQ(drafts.size(), 1u);
        EXPECT_EQ(drafts[0].to_addr, "ann@people.example");
        EXPECT_EQ(phone->texts().back().short_text,
            fmt::format("{} need you, 0 worth knowing, 0 handled; 1 reply waiting for your OK. Open Welkinor to see them.",
                read_last));
        EXPECT_EQ(smtp->messages().size(), 0u);
    } else {
        ASSERT_TRUE(testing::wait_until([&] { return finished_sends.load() == 1; }, 60s));
        EXPECT_EQ(waiting().size(), 0u);
        EXPECT_EQ(smtp->messages().size(), 1u);
        EXPECT_EQ(phone->texts().back().short_text,
            fmt::format("{} need you, 0 worth knowing, 0 handled. Open Welkinor to see them.", read_last));
    }
}

INSTANTIATE_TEST_SUITE_P(Copies, DeliveredTwiceTest,
    ::testing::Values(TwiceCase { CopyWithId::First, "ask", Reading::OneRun },
        TwiceCase { CopyWithId::Last, "ask", Reading::OneRun }, TwiceCase { CopyWithId::First, "auto", Reading::OneRun },
        TwiceCase { CopyWithId::Last, "auto", Reading::OneRun }, TwiceCase { CopyWithId::First, "ask", Reading::TwoRuns },
        TwiceCase { CopyWithId::Last, "ask", Reading::TwoRuns }, TwiceCase { CopyWithId::First, "auto", Reading::TwoRuns },
        TwiceCase { CopyWithId::Last, "auto", Reading::TwoRuns },
        TwiceCase { CopyWithId::First, "auto", Reading::OneRun, Dated::No },
        TwiceCase { CopyWithId::Last, "auto", Reading::OneRun, Dated::No },
        TwiceCase { CopyWithId::First, "auto", Reading::TwoRuns, Dated::No },
        TwiceCase { CopyWithId::Last, "auto", Reading::TwoRuns, Dated::No }),
    [](::testing::TestParamInfo<TwiceCase> const& param_info) {
        auto const& c = param_info.param;
        return fmt::format("{}{}{}{}", c.with_id == CopyWithId::First ? "IdFirst" : "IdLast", c.trust == "ask" ? "Ask" : "Auto",
            c.reading == Reading::OneRun ? "OneRun" : "TwoRuns", c.dated == Dated::No ? "Undated" : "");
    });

}
}
