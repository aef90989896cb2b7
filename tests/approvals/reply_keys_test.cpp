#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approval_fixture.h"
#include "approvals/reply_keys.h"
#include "data/connections.h"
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

    // What the job's replies say about drafting UID 1 again for the address's mailbox.
    ReplyStanding standing_for(std::string_view address)
    {
        InboxUid const mail { 42, 1 };
        auto const found = state->data->db.with([&](Database& db) {
            return reply_standing(db, "inbox-triage", uid_reply_key(mail, address), mail, address);
        });
        EXPECT_FALSE(found.is_error()) << found.error().text;
        return found.is_error() ? ReplyStanding::None : found.value();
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
    auto constexpr ask = ReplyStanding::AskThePerson;
    struct Case {
        char const* what;
        ApprovalSeed seed;
        std::string meta;
        ReplyStanding for_sam;
        ReplyStanding for_kim;
    };
    auto const gone = meta_of(ConnectionIdentity { 99, sam.created_at });
    std::vector<Case> const cases {
        { "the first form, sent", { .stage_key = "reply:uid:42:1", .status = "sent" }, meta_of(sam), written, none },
        { "the first form, by id alone", { .stage_key = "reply:uid:42:1", .status = "sent" },
            fmt::format(R"({{"connectionId":{}}})", sam.id), written, none },
        { "with the connection, waiting", { .stage_key = sam_key }, meta_of(sam), written, none },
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
        { "another UIDVALIDITY", { .stage_key = "reply:uid:43:1", .status = "sent" }, gone, none, none },
        // The key of today's form.
        { "under the address key, skipped", { .stage_key = "reply:uid:42:1:address:sam@example.com", .status = "rejected" },
            meta_of(sam), ask, none },
        { "under the address key, a dry run skipped",
            { .stage_key = "reply:uid:42:1:address:sam@example.com", .dry_run = true, .status = "rejected" }, meta_of(sam),
            none, none },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        must("DELETE FROM approvals");
        insert_reply(c.seed, c.meta);
        // sam@ was connected with capitals: letter case does not matter either way.
        EXPECT_EQ(standing_for("sam@example.com"), c.for_sam);
        EXPECT_EQ(standing_for("SAM@EXAMPLE.COM"), c.for_sam);
        EXPECT_EQ(standing_for("kim@example.com"), c.for_kim);
    }
    // A reply written beside a skipped one answers the mail.
    must("DELETE FROM approvals");
    insert_reply({ .stage_key = sam_key, .status = "rejected" }, meta_of(sam));
    insert_reply({ .stage_key = "reply:uid:42:1:address:sam@example.com", .status = "sent" }, meta_of(sam));
    EXPECT_EQ(standing_for("sam@example.com"), written);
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
