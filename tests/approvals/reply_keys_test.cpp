#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approval_fixture.h"
#include "approvals/reply_keys.h"
#include "data/connections.h"
#include "mail/email_meta.h"
#include "mail/mail_config.h"

#include <optional>
#include <string>
#include <vector>

namespace welkinor {
namespace {

using testing::ApprovalSeed;

TEST(ReplyKeys, TheAddressKeyIsLowerCaseAndNoEarlierFormOrMessageIdKey)
{
    EXPECT_EQ(uid_reply_key(InboxUid { 42, 812 }, "Sam@Example.COM"), "reply:uid:42:812:address:sam@example.com");
    EXPECT_EQ(uid_reply_key(InboxUid { 42, 812 }, "sam@example.com"), uid_reply_key(InboxUid { 42, 812 }, "SAM@EXAMPLE.COM"));

    struct Case {
        char const* key;
        std::optional<InboxUid> names;
    };
    Case const cases[] {
        { "reply:uid:42:812", InboxUid { 42, 812 } },
        { "reply:uid:42:812:mailbox:3:2026-03-01T10:00:00.000Z", InboxUid { 42, 812 } },
        { "reply:uid:0:4294967295", InboxUid { 0, 4294967295u } },
        // The form that replaces them, and a Message-ID's key.
        { "reply:uid:42:812:address:sam@example.com", std::nullopt },
        { "reply:<uid:42:812@example.com>", std::nullopt },
        // Nothing this program ever wrote.
        { "reply:uid:042:812", std::nullopt },
        { "reply:uid:+42:812", std::nullopt },
        { "reply:uid:4294967296:812", std::nullopt },
        { "reply:uid:42", std::nullopt },
        { "reply:uid:42:812x", std::nullopt },
        { "reply:uid:42:812:mailbox:3", std::nullopt },
        { "reply:uid:42:812:mailbox:3:", std::nullopt },
        { "reply:uid:42:812:mailbox:-3:2026-03-01T10:00:00.000Z", std::nullopt },
        { "inv-7:1", std::nullopt },
    };
    for (auto const& [key, names] : cases)
        EXPECT_EQ(earlier_uid_reply_key(key), names) << key;
}

// Two mailboxes on one server whose inboxes report the same UIDVALIDITY, sam@ (written with
// capitals) and kim@.
class EarlierReplyKeysTest : public testing::ApprovalsTest {
protected:
    void SetUp() override
    {
        sam = connect("Sam@Example.com");
        kim = connect("kim@example.com");
    }

    ConnectionIdentity connect(std::string const& email)
    {
        MailConfig const config { "other", email, email, std::nullopt, MailServer { "127.0.0.1", 1, Security::Plain },
            MailServer { "127.0.0.1", 1, Security::Plain }, MailAuth::Password };
        auto const id = add_connection(*state->data, "mail", email, mail_config_json(config), std::nullopt);
        EXPECT_FALSE(id.is_error()) << id.error().text;
        auto const rows = load_connections(*state->data).value();
        return identity_of(rows.back());
    }

    static std::string meta_of(ConnectionIdentity const& mailbox)
    {
        return fmt::format(R"({{"connectionId":{},"connectionCreatedAt":"{}"}})", mailbox.id, mailbox.created_at);
    }

    std::int64_t insert_reply(ApprovalSeed seed, std::string const& meta)
    {
        auto const id = insert(seed);
        must(fmt::format("UPDATE approvals SET meta_json = '{}' WHERE id = {}", meta, id));
        return id;
    }

    // What the job's replies say about drafting again the mail that lies at UID 1, and says of
    // itself `mark`, for the address's mailbox; the reply would go to ann@ (as the seeds do).
    ReplyStanding standing_for(std::string_view address, AnsweredMail const& mark = lunch)
    {
        InboxUid const mail { 42, 1 };
        return standing_of(ReplyLookup { { uid_reply_key(mail, address), mail }, mark, "ann@example.com", std::string(address) });
    }

    ReplyStanding standing_of(ReplyLookup const& lookup)
    {
        auto const found = state->data->db.with([&](Database& db) { return reply_standing(db, "inbox-triage", lookup); });
        EXPECT_FALSE(found.is_error()) << found.error().text;
        return found.is_error() ? ReplyStanding::None : found.value();
    }

    // The meta of a reply written for the mailbox to the mail that says `mark` of itself.
    static std::string marked_meta_of(ConnectionIdentity const& mailbox, AnsweredMail const& mark)
    {
        return json::dump(email_meta_json({ .connection_id = mailbox.id,
            .in_reply_to = std::nullopt,
            .references = {},
            .connection_created_at = mailbox.created_at,
            .answered_mail = mark }));
    }

    static inline AnsweredMail const lunch { "ann@example.com", "2026-12-01T09:30:00+01:00", "Lunch?" };

    // One reply stored alone, and what it says of UID 1 (which says `lunch` of itself) for sam@
    // (written in capitals, as letter case does not matter) and for kim@.
    struct StandingCase {
        char const* what;
        ApprovalSeed seed;
        std::string meta;
        ReplyStanding for_sam;
        ReplyStanding for_kim;
        // The error stored with it.
        std::optional<std::string> error {};
    };
    void expect_standings(std::vector<StandingCase> const& cases)
    {
        for (auto const& c : cases) {
            SCOPED_TRACE(c.what);
            must("DELETE FROM approvals");
            auto const id = insert_reply(c.seed, c.meta);
            if (c.error)
                must(fmt::format("UPDATE approvals SET error = '{}' WHERE id = {}", *c.error, id));
            EXPECT_EQ(standing_for("sam@example.com"), c.for_sam);
            EXPECT_EQ(standing_for("SAM@EXAMPLE.COM"), c.for_sam);
            EXPECT_EQ(standing_for("kim@example.com"), c.for_kim);
        }
    }

    ConnectionIdentity sam;
    ConnectionIdentity kim;
};

// A reply under an earlier form of the key answers the mail for the address of its mailbox alone.
// One the person skipped, or one whose mailbox is gone (so that its address cannot be told), lets
// a new draft be written but sends none of it without the person.
TEST_F(EarlierReplyKeysTest, AReplyUnderAnEarlierKeyCountsForTheAddressOfItsMailboxAlone)
{
    auto const sam_key = fmt::format("reply:uid:42:1:mailbox:{}:{}", sam.id, sam.created_at);
    auto constexpr none = ReplyStanding::None;
    auto constexpr written = ReplyStanding::Written;
    auto constexpr waiting = ReplyStanding::Waiting;
    auto constexpr ask = ReplyStanding::AskThePerson;
    auto const gone = meta_of(ConnectionIdentity { 99, sam.created_at });
    std::vector<StandingCase> const cases {
        { "the first form, sent", { .stage_key = "reply:uid:42:1", .status = "sent" }, meta_of(sam), written, none },
        { "the first form, by id alone", { .stage_key = "reply:uid:42:1", .status = "sent" },
            fmt::format(R"({{"connectionId":{}}})", sam.id), written, none },
        { "with the connection, waiting", { .stage_key = sam_key }, meta_of(sam), waiting, none },
        { "with the connection, being sent", { .stage_key = sam_key, .status = "sending" }, meta_of(sam), written, none },
        { "written for kim@", { .stage_key = "reply:uid:42:1", .status = "sent" }, meta_of(kim), none, written },
        { "written for a mailbox since removed", { .stage_key = "reply:uid:42:1", .status = "sent" }, gone, ask, ask },
        { "skipped, for a mailbox since removed", { .stage_key = "reply:uid:42:1", .status = "rejected" }, gone, ask, ask },
        { "a dry run's", { .stage_key = sam_key, .dry_run = true }, meta_of(sam), none, none },
        { "a dry run's, for a mailbox since removed", { .stage_key = "reply:uid:42:1", .dry_run = true }, gone, none, none },
        { "skipped", { .stage_key = sam_key, .status = "rejected" }, meta_of(sam), ask, none },
        { "expired", { .stage_key = sam_key, .status = "expired" }, meta_of(sam), none, none },
        { "expired, for a mailbox since removed", { .stage_key = "reply:uid:42:1", .status = "expired" }, gone, none, none },
        { "another job's", { .job_id = "invoice-chasing", .stage_key = "reply:uid:42:1", .status = "sent" }, meta_of(sam),
            none, none },
        // "reply:uid:42:1" begins it, but it names UID 12.
        { "another UID", { .stage_key = "reply:uid:42:12", .status = "sent" }, gone, none, none },
        // Written before replies kept what their mail says of itself, for a mailbox that may have
        // been this one: it may have answered this very mail before the inbox was renumbered.
        { "another UIDVALIDITY", { .stage_key = "reply:uid:43:1", .status = "sent" }, gone, ask, ask },
        // The key of today's form.
        { "under the address key, skipped", { .stage_key = "reply:uid:42:1:address:sam@example.com", .status = "rejected" },
            meta_of(sam), ask, none },
        { "under the address key, a dry run skipped",
            { .stage_key = "reply:uid:42:1:address:sam@example.com", .dry_run = true, .status = "rejected" }, meta_of(sam),
            none, none },
    };
    expect_standings(cases);
    // A reply written beside a skipped one answers the mail.
    must("DELETE FROM approvals");
    insert_reply({ .stage_key = sam_key, .status = "rejected" }, meta_of(sam));
    insert_reply({ .stage_key = "reply:uid:42:1:address:sam@example.com", .status = "sent" }, meta_of(sam));
    EXPECT_EQ(standing_for("sam@example.com"), written);
}

// A mail without a Message-ID read again under new numbers (a renumbered inbox, another server)
// is found by what it says of itself. A reply written before replies kept that, from this address
// to this recipient under another UIDVALIDITY, may have answered it: the person decides.
TEST_F(EarlierReplyKeysTest, AMailWithoutAMessageIdIsFoundByWhatItSaysOfItselfWhereverItLies)
{
    auto constexpr none = ReplyStanding::None;
    auto constexpr written = ReplyStanding::Written;
    auto constexpr waiting = ReplyStanding::Waiting;
    auto constexpr ask = ReplyStanding::AskThePerson;
    std::string const renumbered = "reply:uid:41:7:address:sam@example.com";
    AnsweredMail const undated { lunch.from, std::nullopt, lunch.subject };
    AnsweredMail const other_subject { lunch.from, lunch.date, "Dinner?" };
    std::vector<StandingCase> const cases {
        { "sent, under the old numbers", { .stage_key = renumbered, .status = "sent" }, marked_meta_of(sam, lunch), written,
            none },
        { "being sent", { .stage_key = renumbered, .status = "sending" }, marked_meta_of(sam, lunch), written, none },
        { "waiting", { .stage_key = renumbered }, marked_meta_of(sam, lunch), waiting, none },
        { "skipped", { .stage_key = renumbered, .status = "rejected" }, marked_meta_of(sam, lunch), ask, none },
        { "withdrawn with its mailbox", { .stage_key = renumbered, .status = "expired" }, marked_meta_of(sam, lunch), ask,
            none, "The mailbox it was written for was removed." },
        { "expired unanswered", { .stage_key = renumbered, .status = "expired" }, marked_meta_of(sam, lunch), none, none },
        { "a dry run's", { .stage_key = renumbered, .dry_run = true, .status = "sent" }, marked_meta_of(sam, lunch), none,
            none },
        // Another server that reports the same UIDVALIDITY gave it another UID.
        { "sent, under another UID of the same UIDVALIDITY", { .stage_key = "reply:uid:42:9:address:sam@example.com",
            .status = "sent" }, marked_meta_of(sam, lunch), written, none },
        { "sent to another mail of the sender", { .stage_key = renumbered, .status = "sent" },
            marked_meta_of(sam, other_subject), none, none },
        { "sent to the same mail, to another recipient", { .to_addr = "bob@example.com", .stage_key = renumbered,
            .status = "sent" }, marked_meta_of(sam, lunch), none, none },
        // Written before replies kept what their mail says of itself.
        { "earlier, sent under another UIDVALIDITY", { .stage_key = renumbered, .status = "sent" }, meta_of(sam), ask, none },
        { "earlier, skipped under another UIDVALIDITY", { .stage_key = renumbered, .status = "rejected" }, meta_of(sam), ask,
            none },
        { "earlier, waiting under another UIDVALIDITY", { .stage_key = renumbered }, meta_of(sam), ask, none },
        { "earlier, with the connection, under another UIDVALIDITY",
            { .stage_key = fmt::format("reply:uid:41:7:mailbox:{}:{}", sam.id, sam.created_at), .status = "sent" },
            meta_of(sam), ask, none },
        { "earlier, expired under another UIDVALIDITY", { .stage_key = renumbered, .status = "expired" }, meta_of(sam), none,
            none },
        { "earlier, under the same UIDVALIDITY", { .stage_key = "reply:uid:42:9:address:sam@example.com", .status = "sent" },
            meta_of(sam), none, none },
        { "earlier, to another recipient", { .to_addr = "bob@example.com", .stage_key = renumbered, .status = "sent" },
            meta_of(sam), none, none },
    };
    expect_standings(cases);

    // A mail without a Date says of itself what another mail of the sender with the same subject
    // says: a reply sent to one answers neither for certain, while one still waiting is the one
    // the person sees.
    must("DELETE FROM approvals");
    auto const sent = insert_reply({ .stage_key = renumbered, .status = "sent" }, marked_meta_of(sam, undated));
    EXPECT_EQ(standing_for("sam@example.com", undated), ask);
    must(fmt::format("UPDATE approvals SET status = 'pending' WHERE id = {}", sent));
    EXPECT_EQ(standing_for("sam@example.com", undated), waiting);
    EXPECT_EQ(standing_for("sam@example.com", lunch), none);

    // A mail with a Message-ID is found by its key alone; a withdrawn reply under it is a skip.
    ReplyLookup const with_id { { "reply:<lunch-1@example.com>", std::nullopt }, std::nullopt, "ann@example.com",
        "sam@example.com" };
    must("DELETE FROM approvals");
    auto const withdrawn = insert_reply({ .stage_key = with_id.key.stage_key, .status = "expired" }, meta_of(sam));
    EXPECT_EQ(standing_of(with_id), none);
    must(fmt::format("UPDATE approvals SET error = 'The mailbox it was written for was removed.' WHERE id = {}", withdrawn));
    EXPECT_EQ(standing_of(with_id), ask);
    insert_reply({ .stage_key = renumbered, .status = "sent" }, marked_meta_of(sam, lunch));
    EXPECT_EQ(standing_of(with_id), ask);
}

TEST_F(EarlierReplyKeysTest, RemovingAMailboxGivesTheRepliesWrittenForItAndTheirSendsTheAddressKey)
{
    auto const sam_key = fmt::format("reply:uid:42:2:mailbox:{}:{}", sam.id, sam.created_at);
    auto const kim_key = fmt::format("reply:uid:42:2:mailbox:{}:{}", kim.id, kim.created_at);
    std::string const sam_address_key = "reply:uid:42:3:address:sam@example.com";
    struct Case {
        char const* what;
        ApprovalSeed seed;
        std::string meta;
        // The key afterwards; the same in `sent` where the reply went out.
        std::string key;
    };
    std::vector<Case> const cases {
        { "the first form, sent", { .stage_key = "reply:uid:42:1", .status = "sent" }, meta_of(sam),
            "reply:uid:42:1:address:sam@example.com" },
        { "with the connection, sent", { .stage_key = sam_key, .status = "sent" }, meta_of(sam),
            "reply:uid:42:2:address:sam@example.com" },
        { "already by address", { .stage_key = sam_address_key, .status = "sent" }, meta_of(sam), sam_address_key },
        { "kim@'s, for the same mail place", { .stage_key = kim_key, .status = "sent" }, meta_of(kim), kim_key },
        { "a Message-ID's", { .stage_key = "reply:<a@b>", .status = "sent" }, meta_of(sam), "reply:<a@b>" },
        { "a reminder's", { .job_id = "invoice-chasing", .stage_key = "inv-7:1", .status = "sent" }, meta_of(sam),
            "inv-7:1" },
    };
    std::vector<std::int64_t> ids;
    for (auto const& c : cases) {
        auto const id = insert_reply(c.seed, c.meta);
        must(fmt::format("INSERT INTO sent(approval_id, job_id, to_addr, stage_key) VALUES ({}, '{}', 'x@example.com', '{}')",
            id, c.seed.job_id, *c.seed.stage_key));
        ids.push_back(id);
    }

    ASSERT_FALSE(delete_connection(*state->data, sam.id).is_error());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(stored(ids[i]).stage_key, cases[i].key);
        EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM sent WHERE approval_id = {} AND stage_key = '{}'", ids[i],
                      cases[i].key)),
            1);
    }
}

TEST_F(EarlierReplyKeysTest, ARemovalWhoseMailAlreadyHasASendUnderTheAddressKeyStillRemoves)
{
    std::string const address_key = "reply:uid:42:4:address:sam@example.com";
    auto const earlier_key = fmt::format("reply:uid:42:4:mailbox:{}:{}", sam.id, sam.created_at);
    std::vector<std::int64_t> ids;
    for (auto const& key : { address_key, earlier_key }) {
        auto const id = insert_reply({ .stage_key = key, .status = "sent" }, meta_of(sam));
        must(fmt::format(
            "INSERT INTO sent(approval_id, job_id, to_addr, stage_key) VALUES ({}, 'inbox-triage', 'x@example.com', '{}')",
            id, key));
        ids.push_back(id);
    }

    // The send guard holds for the mail either way; it must not keep the mailbox from going.
    auto const removed = delete_connection(*state->data, sam.id);
    ASSERT_FALSE(removed.is_error()) << removed.error().text;
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM connections WHERE id = {}", sam.id)), 0);
    EXPECT_EQ(stored(ids[1]).stage_key, address_key);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM sent WHERE stage_key = '{}'", address_key)), 1);
}

}
}
