#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approval_fixture.h"
#include "approvals/reply_keys.h"
#include "core/short_digest.h"
#include "data/connections.h"
#include "mail/email_meta.h"
#include "mail/mail_config.h"

#include <optional>
#include <string>
#include <vector>

namespace welkinor {
namespace {

using testing::ApprovalSeed;

// The key of a mail without a Message-ID names its place, what it says of itself and the mailbox's
// address; the earlier forms a removal renames are told from it and from every other key.
TEST(ReplyKeys, TheKeyNamesThePlaceTheMailAndTheAddressInLowerCase)
{
    AnsweredMail const mark { "ann@example.com", "2026-12-01T09:30:00+01:00", "Lunch?", short_digest("Tuesday at noon?") };
    auto const digest = short_digest(json::dump(answered_mail_json(mark)));
    EXPECT_EQ(uid_reply_key(InboxUid { 42, 812 }, mark, "Sam@Example.COM"),
        fmt::format("reply:uid:42:812:mark:{}:address:sam@example.com", digest));
    EXPECT_EQ(uid_reply_key(InboxUid { 42, 812 }, mark, "sam@example.com"), uid_reply_key(InboxUid { 42, 812 }, mark, "SAM@EXAMPLE.COM"));
    // Another mail at the same place has another key, whatever part of what it says differs.
    AnsweredMail other_text = mark;
    other_text.text_digest = short_digest("Wednesday at noon?");
    AnsweredMail undated = mark;
    undated.date = std::nullopt;
    for (auto const& other : { other_text, undated, AnsweredMail { "eve@example.com", mark.date, mark.subject, mark.text_digest } })
        EXPECT_NE(uid_reply_key(InboxUid { 42, 812 }, other, "sam@example.com"), uid_reply_key(InboxUid { 42, 812 }, mark, "sam@example.com"));

    struct Case {
        std::string key;
        std::optional<InboxUid> names;
    };
    std::vector<Case> const cases {
        { "reply:uid:42:812", InboxUid { 42, 812 } },
        { "reply:uid:42:812:mailbox:3:2026-03-01T10:00:00.000Z", InboxUid { 42, 812 } },
        { "reply:uid:0:4294967295", InboxUid { 0, 4294967295u } },
        // The forms that replace them, and a Message-ID's key.
        { "reply:uid:42:812:address:sam@example.com", std::nullopt },
        { uid_reply_key(InboxUid { 42, 812 }, mark, "sam@example.com"), std::nullopt },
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
        { "reply:uid:42:812:mark:0123456789abcdef", std::nullopt },
        { "reply:uid:42:812:mark:0123456789ABCDEF:address:sam@example.com", std::nullopt },
        { "reply:uid:42:812:mark:0123456789abcde:address:sam@example.com", std::nullopt },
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

    // How the mail is named: by its place (it lies at UID 1), or by its Message-ID.
    enum class KeyedBy : unsigned char { Place, MessageId };
    static constexpr std::string_view lunch_id_key = "reply:<lunch-1@example.com>";

    // What the job's replies say about drafting again the mail that says of itself `mark`, for the
    // address's mailbox; the reply would go to ann@ (as the seeds do).
    RepliesToMail found_for(std::string_view address, AnsweredMail const& mark = lunch, KeyedBy keyed = KeyedBy::Place)
    {
        auto const key = keyed == KeyedBy::Place ? ReplyKey { uid_reply_key(place, mark, address), place }
                                                 : ReplyKey { std::string(lunch_id_key), std::nullopt };
        return found_of(ReplyLookup { key, mark, "ann@example.com", std::string(address) });
    }

    ReplyStanding standing_for(std::string_view address, AnsweredMail const& mark = lunch, KeyedBy keyed = KeyedBy::Place)
    {
        return found_for(address, mark, keyed).standing;
    }

    RepliesToMail found_of(ReplyLookup const& lookup)
    {
        auto const found = reply_standing(state->data->db, "inbox-triage", lookup);
        EXPECT_FALSE(found.is_error()) << found.error().text;
        return found.is_error() ? RepliesToMail {} : found.value();
    }

    ReplyStanding standing_of(ReplyLookup const& lookup) { return found_of(lookup).standing; }

    // The meta of a reply written for the mailbox to the mail that says `mark` of itself.
    static std::string marked_meta_of(ConnectionIdentity const& mailbox, AnsweredMail const& mark)
    {
        return json::dump(email_meta_json({ .connection_id = mailbox.id,
            .in_reply_to = std::nullopt,
            .references = {},
            .connection_created_at = mailbox.created_at,
            .answered_mail = mark }));
    }

    // The mail's subject is the one the seeds' replies have.
    static inline AnsweredMail const lunch { "ann@example.com", "2026-12-01T09:30:00+01:00", "Re: Lunch",
        short_digest("Shall we meet on Tuesday?") };
    static constexpr InboxUid place { 42, 1 };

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
    // The reply is named among those that wait for the mail exactly when it keeps the mail waiting.
    void expect_standings(std::vector<StandingCase> const& cases, KeyedBy keyed = KeyedBy::Place)
    {
        for (auto const& c : cases) {
            SCOPED_TRACE(c.what);
            must("DELETE FROM approvals");
            auto const id = insert_reply(c.seed, c.meta);
            if (c.error)
                must(fmt::format("UPDATE approvals SET error = '{}' WHERE id = {}", *c.error, id));
            auto const expected = [&](ReplyStanding standing) {
                return RepliesToMail { standing, standing == ReplyStanding::Waiting ? std::vector { id } : std::vector<std::int64_t> {} };
            };
            EXPECT_EQ(found_for("sam@example.com", lunch, keyed), expected(c.for_sam));
            EXPECT_EQ(found_for("SAM@EXAMPLE.COM", lunch, keyed), expected(c.for_sam));
            EXPECT_EQ(found_for("kim@example.com", lunch, keyed), expected(c.for_kim));
        }
    }

    ConnectionIdentity sam;
    ConnectionIdentity kim;
};

// A reply under an earlier form of the key answers the mail for the address of its mailbox alone,
// and only when it went to the mail's recipient with the mail's subject. Written before replies
// kept what their mail says, it cannot tell this mail from another that lay at the same place (the
// address moved to a server that numbers the same way): one still waiting means no second draft,
// any other lets a new draft be written but sends none of it without the person. So does one
// whose mailbox is gone, as its address cannot be told.
TEST_F(EarlierReplyKeysTest, AReplyUnderAnEarlierKeyCountsForTheAddressOfItsMailboxAlone)
{
    auto const sam_key = fmt::format("reply:uid:42:1:mailbox:{}:{}", sam.id, sam.created_at);
    auto constexpr none = ReplyStanding::None;
    auto constexpr written = ReplyStanding::Written;
    auto constexpr waiting = ReplyStanding::Waiting;
    auto constexpr ask = ReplyStanding::AskThePerson;
    auto const gone = meta_of(ConnectionIdentity { 99, sam.created_at });
    std::string const address_key = "reply:uid:42:1:address:sam@example.com";
    std::vector<StandingCase> const cases {
        { "the first form, sent", { .stage_key = "reply:uid:42:1", .status = "sent" }, meta_of(sam), ask, none },
        { "the first form, sent, to another recipient",
            { .to_addr = "bob@example.com", .stage_key = "reply:uid:42:1", .status = "sent" }, meta_of(sam), none, none },
        { "the first form, sent, with another subject",
            { .subject = "Re: Dinner", .stage_key = "reply:uid:42:1", .status = "sent" }, meta_of(sam), none, none },
        { "the first form, by id alone", { .stage_key = "reply:uid:42:1", .status = "sent" },
            fmt::format(R"({{"connectionId":{}}})", sam.id), ask, none },
        { "with the connection, waiting", { .stage_key = sam_key }, meta_of(sam), waiting, none },
        { "with the connection, waiting, with another subject", { .subject = "Re: Dinner", .stage_key = sam_key },
            meta_of(sam), none, none },
        { "with the connection, being sent", { .stage_key = sam_key, .status = "sending" }, meta_of(sam), ask, none },
        { "written for kim@", { .stage_key = "reply:uid:42:1", .status = "sent" }, meta_of(kim), none, ask },
        { "written for a mailbox since removed", { .stage_key = "reply:uid:42:1", .status = "sent" }, gone, ask, ask },
        { "written for a mailbox since removed, with another subject",
            { .subject = "Re: Dinner", .stage_key = "reply:uid:42:1", .status = "sent" }, gone, none, none },
        { "skipped, for a mailbox since removed", { .stage_key = "reply:uid:42:1", .status = "rejected" }, gone, ask, ask },
        { "a dry run's", { .stage_key = sam_key, .dry_run = true }, meta_of(sam), none, none },
        { "a dry run's, for a mailbox since removed", { .stage_key = "reply:uid:42:1", .dry_run = true }, gone, none, none },
        { "skipped", { .stage_key = sam_key, .status = "rejected" }, meta_of(sam), ask, none },
        { "skipped, to another recipient", { .to_addr = "bob@example.com", .stage_key = sam_key, .status = "rejected" },
            meta_of(sam), none, none },
        { "expired", { .stage_key = sam_key, .status = "expired" }, meta_of(sam), none, none },
        { "expired, for a mailbox since removed", { .stage_key = "reply:uid:42:1", .status = "expired" }, gone, none, none },
        { "another job's", { .job_id = "invoice-chasing", .stage_key = "reply:uid:42:1", .status = "sent" }, meta_of(sam),
            none, none },
        // "reply:uid:42:1" begins it, but it names UID 12.
        { "another UID", { .stage_key = "reply:uid:42:12", .status = "sent" }, gone, none, none },
        // Written for a mailbox that may have been this one: it may have answered this very mail
        // before the inbox was renumbered, if it has its subject.
        { "another UIDVALIDITY", { .stage_key = "reply:uid:43:1", .status = "sent" }, gone, ask, ask },
        { "another UIDVALIDITY, with another subject", { .subject = "Re: Dinner", .stage_key = "reply:uid:43:1", .status = "sent" },
            gone, none, none },
        // The address form written before keys carried what the mail says.
        { "under the address key, skipped", { .stage_key = address_key, .status = "rejected" }, meta_of(sam), ask, none },
        { "under the address key, sent", { .stage_key = address_key, .status = "sent" }, meta_of(sam), ask, none },
        { "under the address key, a dry run skipped", { .stage_key = address_key, .dry_run = true, .status = "rejected" },
            meta_of(sam), none, none },
    };
    expect_standings(cases);
    // A reply written beside a skipped one answers the mail.
    must("DELETE FROM approvals");
    insert_reply({ .stage_key = sam_key, .status = "rejected" }, meta_of(sam));
    insert_reply({ .stage_key = address_key, .status = "sent" }, marked_meta_of(sam, lunch));
    EXPECT_EQ(standing_for("sam@example.com"), written);
}

// A mail without a Message-ID read again under new numbers (a renumbered inbox, another server)
// is found by what it says of itself: its sender, Date, subject and text (a mark kept before the
// text was matches on the other three). A reply written before replies kept that, from this
// address to this recipient under another UIDVALIDITY, may have answered it if it has its subject:
// the person decides.
TEST_F(EarlierReplyKeysTest, AMailWithoutAMessageIdIsFoundByWhatItSaysOfItselfWhereverItLies)
{
    auto constexpr none = ReplyStanding::None;
    auto constexpr written = ReplyStanding::Written;
    auto constexpr waiting = ReplyStanding::Waiting;
    auto constexpr ask = ReplyStanding::AskThePerson;
    std::string const renumbered = "reply:uid:41:7:address:sam@example.com";
    auto const renumbered_with_mark = uid_reply_key(InboxUid { 41, 7 }, lunch, "sam@example.com");
    AnsweredMail const other_subject { lunch.from, lunch.date, "Re: Dinner", lunch.text_digest };
    // A web form's second request: the same sender, subject and Date, saying something else.
    AnsweredMail const other_text { lunch.from, lunch.date, lunch.subject, short_digest("Shall we meet on Wednesday?") };
    AnsweredMail const before_digests { lunch.from, lunch.date, lunch.subject, std::nullopt };
    std::vector<StandingCase> const cases {
        { "sent, under the old numbers", { .stage_key = renumbered, .status = "sent" }, marked_meta_of(sam, lunch), written,
            none },
        { "sent, under the old numbers and a key with the mark", { .stage_key = renumbered_with_mark, .status = "sent" },
            marked_meta_of(sam, lunch), written, none },
        { "being sent", { .stage_key = renumbered, .status = "sending" }, marked_meta_of(sam, lunch), written, none },
        { "waiting", { .stage_key = renumbered_with_mark }, marked_meta_of(sam, lunch), waiting, none },
        { "skipped", { .stage_key = renumbered, .status = "rejected" }, marked_meta_of(sam, lunch), ask, none },
        { "withdrawn with its mailbox", { .stage_key = renumbered, .status = "expired" }, marked_meta_of(sam, lunch), ask,
            none, "The mailbox it was written for was removed." },
        { "expired unanswered", { .stage_key = renumbered, .status = "expired" }, marked_meta_of(sam, lunch), none, none },
        { "a dry run's", { .stage_key = renumbered, .dry_run = true, .status = "sent" }, marked_meta_of(sam, lunch), none,
            none },
        { "another job's", { .job_id = "invoice-chasing", .stage_key = renumbered_with_mark, .status = "sent" },
            marked_meta_of(sam, lunch), none, none },
        // Another server that reports the same UIDVALIDITY gave it another UID.
        { "sent, under another UID of the same UIDVALIDITY", { .stage_key = "reply:uid:42:9:address:sam@example.com",
            .status = "sent" }, marked_meta_of(sam, lunch), written, none },
        { "sent to another mail of the sender", { .stage_key = renumbered, .status = "sent" },
            marked_meta_of(sam, other_subject), none, none },
        { "sent to a mail of the same sender, subject and Date saying something else",
            { .stage_key = renumbered_with_mark, .status = "sent" }, marked_meta_of(sam, other_text), none, none },
        { "waiting for a mail of the same sender, subject and Date saying something else",
            { .stage_key = renumbered_with_mark }, marked_meta_of(sam, other_text), none, none },
        { "sent, marked before marks kept the text", { .stage_key = renumbered, .status = "sent" },
            marked_meta_of(sam, before_digests), written, none },
        { "sent to the same mail, to another recipient", { .to_addr = "bob@example.com", .stage_key = renumbered,
            .status = "sent" }, marked_meta_of(sam, lunch), none, none },
        // Written before replies kept what their mail says of itself.
        { "earlier, sent under another UIDVALIDITY", { .stage_key = renumbered, .status = "sent" }, meta_of(sam), ask, none },
        { "earlier, sent under another UIDVALIDITY, with another subject",
            { .subject = "Re: Dinner", .stage_key = renumbered, .status = "sent" }, meta_of(sam), none, none },
        { "earlier, skipped under another UIDVALIDITY", { .stage_key = renumbered, .status = "rejected" }, meta_of(sam), ask,
            none },
        { "earlier, skipped under another UIDVALIDITY, with another subject",
            { .subject = "Re: Dinner", .stage_key = renumbered, .status = "rejected" }, meta_of(sam), none, none },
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
    // and text says: a reply sent to one answers neither for certain, while one still waiting is
    // the one the person sees. One that says something else is another mail.
    AnsweredMail const undated { lunch.from, std::nullopt, lunch.subject, lunch.text_digest };
    AnsweredMail const undated_other_text { lunch.from, std::nullopt, lunch.subject, other_text.text_digest };
    must("DELETE FROM approvals");
    auto const sent = insert_reply({ .stage_key = renumbered, .status = "sent" }, marked_meta_of(sam, undated));
    EXPECT_EQ(standing_for("sam@example.com", undated), ask);
    EXPECT_EQ(standing_for("sam@example.com", undated_other_text), none);
    must(fmt::format("UPDATE approvals SET status = 'pending' WHERE id = {}", sent));
    EXPECT_EQ(standing_for("sam@example.com", undated), waiting);
    EXPECT_EQ(standing_for("sam@example.com", undated_other_text), none);
    EXPECT_EQ(standing_for("sam@example.com", lunch), none);

    // A mail with a Message-ID is found by its key, never by another Message-ID's key whatever mail
    // the reply's mark names; a withdrawn reply under it is a skip.
    ReplyLookup const with_id { { std::string(lunch_id_key), std::nullopt }, lunch, "ann@example.com",
        "sam@example.com" };
    must("DELETE FROM approvals");
    insert_reply({ .stage_key = "reply:<lunch-2@example.com>", .status = "sent" }, marked_meta_of(sam, lunch));
    EXPECT_EQ(standing_of(with_id), none);
    auto const withdrawn = insert_reply({ .stage_key = with_id.key.stage_key, .status = "expired" }, meta_of(sam));
    EXPECT_EQ(standing_of(with_id), none);
    must(fmt::format("UPDATE approvals SET error = 'The mailbox it was written for was removed.' WHERE id = {}", withdrawn));
    EXPECT_EQ(standing_of(with_id), ask);
    insert_reply({ .stage_key = renumbered, .status = "sent" }, marked_meta_of(sam, other_subject));
    EXPECT_EQ(standing_of(with_id), ask);
    insert_reply({ .stage_key = with_id.key.stage_key, .status = "sent" }, marked_meta_of(sam, other_subject));
    EXPECT_EQ(standing_of(with_id), written);
}

// A reply stored at the mail's place answers it only when it was written for it: after the
// address moved to another server that reports the same UIDVALIDITY, a new mail can lie where an
// answered one lay. Under the mail's own key (which carries what it says) a reply is its own;
// under the address key of the version before, the reply must have gone to this mail's recipient
// and name this mail in its mark, or, kept without a mark, have this mail's subject.
TEST_F(EarlierReplyKeysTest, AReplyAtTheMailsPlaceAnswersItOnlyWhenWrittenForIt)
{
    auto constexpr none = ReplyStanding::None;
    auto constexpr written = ReplyStanding::Written;
    auto constexpr waiting = ReplyStanding::Waiting;
    auto constexpr ask = ReplyStanding::AskThePerson;
    auto const own_key = uid_reply_key(place, lunch, "sam@example.com");
    std::string const address_key = "reply:uid:42:1:address:sam@example.com";
    // eve@'s answered mail lay at UID 1 of the old server.
    AnsweredMail const eves { "eve@example.com", lunch.date, "Re: Lunch", short_digest("Are you free on Tuesday?") };
    auto const eves_key = uid_reply_key(place, eves, "sam@example.com");
    std::vector<StandingCase> const cases {
        { "under its own key, sent", { .stage_key = own_key, .status = "sent" }, marked_meta_of(sam, lunch), written, none },
        { "under its own key, waiting", { .stage_key = own_key }, marked_meta_of(sam, lunch), waiting, none },
        { "under its own key, skipped", { .stage_key = own_key, .status = "rejected" }, marked_meta_of(sam, lunch), ask, none },
        { "under its own key, another job's", { .job_id = "invoice-chasing", .stage_key = own_key, .status = "sent" },
            marked_meta_of(sam, lunch), none, none },
        { "under another mail's key at the same place, sent", { .to_addr = "eve@example.com", .stage_key = eves_key,
            .status = "sent" }, marked_meta_of(sam, eves), none, none },
        { "under another mail's key at the same place, waiting", { .to_addr = "eve@example.com", .stage_key = eves_key },
            marked_meta_of(sam, eves), none, none },
        { "under another mail's key at the same place, skipped", { .to_addr = "eve@example.com", .stage_key = eves_key,
            .status = "rejected" }, marked_meta_of(sam, eves), none, none },
        { "under a key this program never wrote", { .stage_key = "reply:uid:42:1:mark:XYZ:address:sam@example.com",
            .status = "sent" }, marked_meta_of(sam, lunch), none, none },
        // The version before keyed every reply at this place alike.
        { "under the address key, its mark, sent", { .stage_key = address_key, .status = "sent" }, marked_meta_of(sam, lunch),
            written, none },
        { "under the address key, its mark, waiting", { .stage_key = address_key }, marked_meta_of(sam, lunch), waiting, none },
        { "under the address key, its mark, skipped", { .stage_key = address_key, .status = "rejected" },
            marked_meta_of(sam, lunch), ask, none },
        { "under the address key, another mail's mark, sent", { .stage_key = address_key, .status = "sent" },
            marked_meta_of(sam, eves), none, none },
        { "under the address key, another mail's mark, skipped", { .stage_key = address_key, .status = "rejected" },
            marked_meta_of(sam, eves), none, none },
        { "under the address key, its mark, to another recipient",
            { .to_addr = "eve@example.com", .stage_key = address_key, .status = "sent" }, marked_meta_of(sam, lunch), none,
            none },
        { "under the address key, its mark, to another recipient, waiting",
            { .to_addr = "eve@example.com", .stage_key = address_key }, marked_meta_of(sam, lunch), none, none },
        // Written before replies kept a mark.
        { "under the address key, unmarked, its subject, sent", { .stage_key = address_key, .status = "sent" }, meta_of(sam),
            ask, none },
        { "under the address key, unmarked, its subject, waiting", { .stage_key = address_key }, meta_of(sam), waiting,
            none },
        { "under the address key, unmarked, another subject, sent",
            { .subject = "Re: Dinner", .stage_key = address_key, .status = "sent" }, meta_of(sam), none, none },
        { "under the address key, unmarked, another subject, waiting", { .subject = "Re: Dinner", .stage_key = address_key },
            meta_of(sam), none, none },
        { "under the address key, unmarked, its subject, to another recipient",
            { .to_addr = "eve@example.com", .stage_key = address_key, .status = "sent" }, meta_of(sam), none, none },
    };
    expect_standings(cases);
}

// One mail delivered twice, once with its Message-ID and once without (a forwarder dropped it):
// a reply to either copy answers the other when its mark names it, under whichever form of key it
// was stored. A mail that says anything else of itself, a reply to another recipient or from
// another mailbox, and one kept without a mark (its subject alone cannot tie a mail with a
// Message-ID to another) withhold no draft.
TEST_F(EarlierReplyKeysTest, OneMailDeliveredTwiceIsAnsweredUnderEitherFormOfItsKey)
{
    auto constexpr none = ReplyStanding::None;
    auto constexpr written = ReplyStanding::Written;
    auto constexpr waiting = ReplyStanding::Waiting;
    auto constexpr ask = ReplyStanding::AskThePerson;
    auto const gone = ConnectionIdentity { 99, sam.created_at };
    AnsweredMail const other_text { lunch.from, lunch.date, lunch.subject, short_digest("Shall we meet on Wednesday?") };
    AnsweredMail const other_subject { lunch.from, lunch.date, "Re: Dinner", lunch.text_digest };
    AnsweredMail const other_date { lunch.from, "2026-12-01T09:31:00+01:00", lunch.subject, lunch.text_digest };
    AnsweredMail const other_sender { "eve@example.com", lunch.date, lunch.subject, lunch.text_digest };
    AnsweredMail const before_digests { lunch.from, lunch.date, lunch.subject, std::nullopt };

    // The mail has a Message-ID; its copy without one lay at UID 7 and was answered under a key
    // of its place, in the form of this version or of an earlier one.
    auto const copy_key = uid_reply_key(InboxUid { 42, 7 }, lunch, "sam@example.com");
    std::string const copy_address_key = "reply:uid:42:7:address:sam@example.com";
    std::string const copy_first_key = "reply:uid:42:7";
    std::vector<StandingCase> const with_id {
        { "its copy's reply, sent", { .stage_key = copy_key, .status = "sent" }, marked_meta_of(sam, lunch), written, none },
        { "its copy's reply, being sent", { .stage_key = copy_key, .status = "sending" }, marked_meta_of(sam, lunch), written,
            none },
        { "its copy's reply, waiting", { .stage_key = copy_key }, marked_meta_of(sam, lunch), waiting, none },
        { "its copy's reply, skipped", { .stage_key = copy_key, .status = "rejected" }, marked_meta_of(sam, lunch), ask, none },
        { "its copy's reply, expired unanswered", { .stage_key = copy_key, .status = "expired" }, marked_meta_of(sam, lunch),
            none, none },
        { "under the address key of the version before", { .stage_key = copy_address_key, .status = "sent" },
            marked_meta_of(sam, lunch), written, none },
        { "under the first form, written for sam@", { .stage_key = copy_first_key, .status = "sent" },
            marked_meta_of(sam, lunch), written, none },
        { "under the first form, written for a mailbox since removed", { .stage_key = copy_first_key, .status = "sent" },
            marked_meta_of(gone, lunch), none, none },
        { "marked before marks kept the text", { .stage_key = copy_address_key, .status = "sent" },
            marked_meta_of(sam, before_digests), written, none },
        { "a dry run's", { .stage_key = copy_key, .dry_run = true, .status = "sent" }, marked_meta_of(sam, lunch), none, none },
        { "another job's", { .job_id = "invoice-chasing", .stage_key = copy_key, .status = "sent" },
            marked_meta_of(sam, lunch), none, none },
        { "to another recipient", { .to_addr = "bob@example.com", .stage_key = copy_key, .status = "sent" },
            marked_meta_of(sam, lunch), none, none },
        { "a mail that says something else", { .stage_key = copy_key, .status = "sent" }, marked_meta_of(sam, other_text),
            none, none },
        { "a mail with another subject", { .stage_key = copy_key, .status = "sent" }, marked_meta_of(sam, other_subject), none,
            none },
        { "a mail with another Date", { .stage_key = copy_key }, marked_meta_of(sam, other_date), none, none },
        { "a mail from another sender", { .stage_key = copy_key, .status = "sent" }, marked_meta_of(sam, other_sender), none,
            none },
        { "kept without a mark, with its subject", { .stage_key = copy_address_key, .status = "sent" }, meta_of(sam), none,
            none },
        { "kept without a mark, waiting, with its subject", { .stage_key = copy_address_key }, meta_of(sam), none, none },
    };
    expect_standings(with_id, KeyedBy::MessageId);

    // The mail has none; its copy with one was answered under the Message-ID's key, from the
    // mailbox the reply's meta names.
    std::vector<StandingCase> const without_id {
        { "its copy's reply, sent", { .stage_key = std::string(lunch_id_key), .status = "sent" }, marked_meta_of(sam, lunch),
            written, none },
        { "its copy's reply, being sent", { .stage_key = std::string(lunch_id_key), .status = "sending" },
            marked_meta_of(sam, lunch), written, none },
        { "its copy's reply, waiting", { .stage_key = std::string(lunch_id_key) }, marked_meta_of(sam, lunch), waiting, none },
        { "its copy's reply, skipped", { .stage_key = std::string(lunch_id_key), .status = "rejected" },
            marked_meta_of(sam, lunch), ask, none },
        { "its copy's reply, written for kim@", { .stage_key = std::string(lunch_id_key), .status = "sent" },
            marked_meta_of(kim, lunch), none, written },
        { "written for a mailbox since removed", { .stage_key = std::string(lunch_id_key), .status = "sent" },
            marked_meta_of(gone, lunch), none, none },
        { "marked before marks kept the text", { .stage_key = std::string(lunch_id_key), .status = "sent" },
            marked_meta_of(sam, before_digests), written, none },
        { "a dry run's", { .stage_key = std::string(lunch_id_key), .dry_run = true }, marked_meta_of(sam, lunch), none, none },
        { "another job's", { .job_id = "invoice-chasing", .stage_key = std::string(lunch_id_key), .status = "sent" },
            marked_meta_of(sam, lunch), none, none },
        { "to another recipient", { .to_addr = "bob@example.com", .stage_key = std::string(lunch_id_key), .status = "sent" },
            marked_meta_of(sam, lunch), none, none },
        { "a mail that says something else", { .stage_key = std::string(lunch_id_key), .status = "sent" },
            marked_meta_of(sam, other_text), none, none },
        { "a mail with another subject", { .stage_key = std::string(lunch_id_key), .status = "sent" },
            marked_meta_of(sam, other_subject), none, none },
        { "a mail with another Date", { .stage_key = std::string(lunch_id_key) }, marked_meta_of(sam, other_date), none,
            none },
        { "a mail from another sender", { .stage_key = std::string(lunch_id_key), .status = "sent" },
            marked_meta_of(sam, other_sender), none, none },
        { "kept without a mark, with its subject", { .stage_key = std::string(lunch_id_key), .status = "sent" },
            meta_of(sam), none, none },
    };
    expect_standings(without_id, KeyedBy::Place);

    // Without a Date too, the copy with a Message-ID and the one without are one mail: a reply
    // sent to either answers the other, either way round, and one still waiting is counted once.
    AnsweredMail const undated { lunch.from, std::nullopt, lunch.subject, lunch.text_digest };
    AnsweredMail const undated_other_text { lunch.from, std::nullopt, lunch.subject, other_text.text_digest };
    struct UndatedCase {
        char const* what;
        std::string stored_under;
        KeyedBy mail;
    };
    UndatedCase const undated_cases[] {
        { "the mail has a Message-ID", uid_reply_key(InboxUid { 42, 7 }, undated, "sam@example.com"), KeyedBy::MessageId },
        { "the mail has none", std::string(lunch_id_key), KeyedBy::Place },
    };
    for (auto const& c : undated_cases) {
        SCOPED_TRACE(c.what);
        must("DELETE FROM approvals");
        auto const reply = insert_reply({ .stage_key = c.stored_under, .status = "sent" }, marked_meta_of(sam, undated));
        EXPECT_EQ(standing_for("sam@example.com", undated, c.mail), written);
        EXPECT_EQ(standing_for("sam@example.com", undated_other_text, c.mail), none);
        must(fmt::format("UPDATE approvals SET status = 'pending' WHERE id = {}", reply));
        EXPECT_EQ(found_for("sam@example.com", undated, c.mail), (RepliesToMail { waiting, { reply } }));
        EXPECT_EQ(found_for("sam@example.com", undated_other_text, c.mail), (RepliesToMail { none, {} }));
    }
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
