// The triage run's pieces that need no server: the cursor, the untrusted block, the rules, the
// answer reader, the reply address and the texts of the digest and the summary.

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/short_digest.h"
#include "core/text.h"

#include "jobs/inbox_triage/reading_block.h"
#include "jobs/inbox_triage/reply_drafts.h"
#include "jobs/inbox_triage/sort_answer.h"
#include "jobs/inbox_triage/triage_cursor.h"
#include "jobs/inbox_triage/triage_digest.h"
#include "jobs/inbox_triage/triage_mail.h"
#include "jobs/inbox_triage/untrusted_email.h"

namespace welkinor {
namespace {

// read_triage_cursor takes either an object with uidValidity and lastUid or a two-element array
// read as [uidValidity, lastUid], and unknown keys such as "note" are ignored. lastUid is accepted
// at 4294967295, the largest 32-bit value, and refused at 4294967296, at -1 and at 1.5. A
// uidValidity given as the string "42" is refused, as are a missing lastUid, a one-element array
// and null.
TEST(TriageCursor, ReadsTheTwoNumbersAndNothingElse)
{
    struct Case {
        char const* json;
        // An empty optional means the reader must return an error for that text.
        std::optional<TriageCursor> cursor;
    };
    Case const cases[] {
        { R"({"uidValidity": 42, "lastUid": 812})", TriageCursor { 42, 812 } },
        { R"({"lastUid": 4294967295, "uidValidity": 0, "note": "kept"})", TriageCursor { 0, 4294967295u } },
        { "[7, 9]", TriageCursor { 7, 9 } },
        { R"({"uidValidity": 42})", std::nullopt },
        { R"({"uidValidity": 42, "lastUid": -1})", std::nullopt },
        { R"({"uidValidity": 42, "lastUid": 4294967296})", std::nullopt },
        { R"({"uidValidity": 42, "lastUid": 1.5})", std::nullopt },
        { R"({"uidValidity": "42", "lastUid": 1})", std::nullopt },
        { "[7]", std::nullopt },
        { "null", std::nullopt },
    };
    for (auto const& [text, cursor] : cases) {
        // Every text in the table is valid JSON, so a failing case points at the cursor reader and
        // never at the parser.
        auto const value = json::parse(text);
        ASSERT_FALSE(value.is_error()) << text;
        auto const read = read_triage_cursor(value.value());
        // An error is mapped to nullopt, so one comparison checks both an accepted value and a
        // refusal.
        EXPECT_EQ(read.is_error() ? std::nullopt : std::optional<TriageCursor>(read.value()), cursor) << text;
    }
}

// The server the tests' mailboxes are read from.
InboxServer const imap { "imap.example.com", 993 };

// saved_cursor hands back the stored cursor only when mailboxAddress equals the mailbox's own
// address, so kim@ under the same id 3 gets nothing. An address that is not a string, a missing
// cursor, a cursor without lastUid and a state that is not an object all yield nullopt, even when
// a run start time is passed.
TEST(TriageCursor, BelongsToOneMailboxAndIsSavedBesideOtherKeys)
{
    std::string const created = "2026-03-01T10:00:00.000Z";
    // The first pair is the connection's id and creation time, followed by its address and the
    // server it is read from.
    TriageMailbox const sam { { 3, created }, "sam@example.com", imap };
    auto state
        = json::parse(R"({"mailbox": 3, "mailboxAddress": "sam@example.com", "cursor": {"uidValidity": 1, "lastUid": 5}, "other": [1]})")
              .value();
    EXPECT_EQ(saved_cursor(state, sam, std::nullopt), (TriageCursor { 1, 5 }));
    EXPECT_EQ(saved_cursor(state, TriageMailbox { { 3, created }, "kim@example.com", imap }, std::nullopt), std::nullopt);
    for (char const* other : { R"({"mailbox": 3, "mailboxAddress": 3, "cursor": [1, 5]})",
             R"({"mailbox": 3, "mailboxAddress": null, "cursor": [1, 5]})",
             R"({"mailbox": 3, "mailboxAddress": "sam@example.com"})",
             R"({"mailbox": 3, "mailboxAddress": "sam@example.com", "cursor": {"uidValidity": 1}})", "[3]", "null" })
        EXPECT_EQ(saved_cursor(json::parse(other).value(), sam, created), std::nullopt) << other;

    // The address is kept in lower case, the server as the settings give it, and the earlier
    // form's creation time goes. sam@'s place, saved before places named their server, names none.
    state["mailboxCreatedAt"] = created;
    // Keys unrelated to the cursor, such as "other", survive the save. sam@'s cursor moves under
    // otherMailboxes, keyed by its address.
    save_cursor(state, TriageMailbox { { 4, "2026-03-02T08:00:00.000Z" }, "Kim@Example.COM", { "IMAP.Example.com", 143 } },
        TriageCursor { 2, 9 });
    EXPECT_EQ(json::dump(state),
        R"({"cursor":{"lastUid":9,"uidValidity":2},"mailbox":4,"mailboxAddress":"kim@example.com",)"
        R"("mailboxServer":{"host":"IMAP.Example.com","port":143},"other":[1],)"
        R"("otherMailboxes":[{"address":"sam@example.com","cursor":{"lastUid":5,"uidValidity":1}}]})");
    // A default Json can be saved into as well: it becomes an object, and with no earlier address
    // no otherMailboxes list appears.
    json::Json null_state;
    save_cursor(null_state, TriageMailbox { { 4, "2026-03-02T08:00:00.000Z" }, "kim@example.com", imap }, TriageCursor { 2, 9 });
    EXPECT_EQ(json::dump(null_state),
        R"({"cursor":{"lastUid":9,"uidValidity":2},"mailbox":4,"mailboxAddress":"kim@example.com",)"
        R"("mailboxServer":{"host":"imap.example.com","port":993}})");
}

// Each address read keeps its own place, whatever other addresses were read in between: sam@
// removed, kim@ added and read, kim@ removed, sam@ added back goes on from sam@'s place. A handful
// of addresses is kept, the one read longest ago dropped first.
TEST(TriageCursor, EachAddressKeepsItsPlaceWhateverWasReadInBetween)
{
    // Creation times follow the id, so id 1 is created 2026-03-01T10:00:00.000Z. Every mailbox
    // here shares one server.
    auto mailbox = [](std::int64_t id, std::string address) {
        return TriageMailbox { { id, fmt::format("2026-03-0{}T10:00:00.000Z", id) }, std::move(address), imap };
    };
    json::Json state = json::Json::object();
    save_cursor(state, mailbox(1, "sam@example.com"), TriageCursor { 7, 40 });
    // The first address saved into an empty state has no predecessor to move aside, so no list of
    // others is made.
    EXPECT_FALSE(state.contains("otherMailboxes"));
    // Saving kim@ makes it the current address and moves sam@'s cursor {7, 40} into
    // otherMailboxes.
    save_cursor(state, mailbox(2, "kim@example.com"), TriageCursor { 9, 3 });
    // Added back under another id, written in capitals.
    EXPECT_EQ(saved_cursor(state, mailbox(3, "Sam@Example.com"), std::nullopt), (TriageCursor { 7, 40 }));
    // The current address is found the same way as an older one, by address alone, while lee@,
    // never saved, gets nothing.
    EXPECT_EQ(saved_cursor(state, mailbox(3, "kim@example.com"), std::nullopt), (TriageCursor { 9, 3 }));
    EXPECT_EQ(saved_cursor(state, mailbox(3, "lee@example.com"), std::nullopt), std::nullopt);

    // Saving sam@ again drops nobody. sam@ leaves the others to become current, and kim@ takes its
    // place there, now carrying the server it was read from.
    EXPECT_TRUE(save_cursor(state, mailbox(3, "Sam@Example.com"), TriageCursor { 7, 41 }).empty());
    EXPECT_EQ(json::dump(state),
        R"({"cursor":{"lastUid":41,"uidValidity":7},"mailbox":3,"mailboxAddress":"sam@example.com",)"
        R"("mailboxServer":{"host":"imap.example.com","port":993},)"
        R"("otherMailboxes":[{"address":"kim@example.com","cursor":{"lastUid":3,"uidValidity":9},)"
        R"("server":{"host":"imap.example.com","port":993}}]})");

    // Eight addresses are kept in all; each further one drops the one read longest ago, and says which.
    std::vector<std::string> dropped;
    // Trace: before the loop sam@ is current and kim@ is the one other. Each save pushes the
    // previous current address into the others, so after person6 the others are kim@, sam@ and
    // person1 to person5, seven in all. person7 then drops kim@ and person8 drops sam@, leaving
    // person1 to person7 beside person8.
    for (int n = 1; n <= 8; ++n) {
        auto const went = save_cursor(state, mailbox(4, fmt::format("person{}@example.com", n)),
            TriageCursor { 1, static_cast<std::uint32_t>(n) });
        // Each save returns the addresses it dropped, and they are gathered here in order.
        dropped.insert(dropped.end(), went.begin(), went.end());
    }
    EXPECT_EQ(dropped, (std::vector<std::string> { "kim@example.com", "sam@example.com" }));
    EXPECT_EQ(state["otherMailboxes"].size(), 7u);
    // person1 and person2, the oldest survivors, still return their places.
    EXPECT_EQ(saved_cursor(state, mailbox(5, "person2@example.com"), std::nullopt), (TriageCursor { 1, 2 }));
    EXPECT_EQ(saved_cursor(state, mailbox(5, "person1@example.com"), std::nullopt), (TriageCursor { 1, 1 }));
    EXPECT_EQ(saved_cursor(state, mailbox(5, "sam@example.com"), std::nullopt), std::nullopt);

    // Entries that do not read are passed over, and dropped at the next save.
    auto odd = json::parse(R"({"mailbox": 3, "mailboxAddress": "sam@example.com", "cursor": [7, 41], "otherMailboxes": )"
                           R"([{"address": "kim@example.com", "cursor": [9, -1]}, {"address": 5, "cursor": [9, 3]}, 7,)"
                           R"( {"address": "lee@example.com", "cursor": [2, 8]}]})")
                   .value();
    // kim@'s cursor holds -1, so it does not read. The entry whose address is the number 5 and the
    // bare 7 are skipped too, and lee@'s entry further on is still found.
    EXPECT_EQ(saved_cursor(odd, mailbox(3, "kim@example.com"), std::nullopt), std::nullopt);
    EXPECT_EQ(saved_cursor(odd, mailbox(3, "lee@example.com"), std::nullopt), (TriageCursor { 2, 8 }));
    // Saving lee@ takes lee@ out of the others, moves sam@ there and leaves out the entries that
    // do not read. None of these counts as dropped, so the returned list stays empty.
    EXPECT_TRUE(save_cursor(odd, mailbox(3, "lee@example.com"), TriageCursor { 2, 9 }).empty());
    EXPECT_EQ(json::dump(odd["otherMailboxes"]), R"([{"address":"sam@example.com","cursor":{"lastUid":41,"uidValidity":7}}])");

    // A state edited by hand to hold more than seven others drops each beyond them.
    json::Json crowded = json::Json::object();
    crowded["otherMailboxes"] = json::Json::array();
    for (int n = 1; n <= 9; ++n)
        crowded["otherMailboxes"].push_back(
            json::Json { { "address", fmt::format("p{}@example.com", n) }, { "cursor", json::Json { 1, n } } });
    // With no current address, saving lee@ adds nobody to the others. Of the nine entries the
    // first seven stay, and p8 and p9, last in the list, are returned as dropped.
    EXPECT_EQ(save_cursor(crowded, mailbox(3, "lee@example.com"), TriageCursor { 2, 9 }),
        (std::vector<std::string> { "p8@example.com", "p9@example.com" }));
    // The log text names the address and the count of eight.
    EXPECT_EQ(dropped_place_text("kim@example.com"),
        "the saved place of kim@example.com in its inbox was dropped, as only the 8 addresses read last keep theirs: if it "
        "is read again, its last two days are read");
}

// The address names the inbox: the same address connected again under a new row (or another id)
// goes on from its cursor, and another address under the cursor's id does not. A state stored by
// an earlier version names the connection: with its creation time it counts for that very
// connection; by id alone for a connection made no later than the start of the run that stored it
// (the job's newest real run that ended ok), and for none when there is no such run.
TEST(TriageCursor, ACursorCountsForItsAddressOrForTheConnectionAnEarlierStateNamed)
{
    // The three times are one hour apart, so a mailbox can be made before, at or after the run
    // that stored a state.
    std::string const earlier = "2026-03-01T09:00:00.000Z";
    std::string const created = "2026-03-01T10:00:00.000Z";
    std::string const later = "2026-03-01T11:00:00.000Z";
    auto const by_address = std::string(R"({"mailbox": 3, "mailboxAddress": "sam@example.com", "cursor": {"uidValidity": 7, "lastUid": 8}})");
    auto const with_time = fmt::format(
        R"({{"mailbox": 3, "mailboxCreatedAt": "{}", "cursor": {{"uidValidity": 7, "lastUid": 8}}}})", created);
    std::string const id_alone = R"({"mailbox": 3, "cursor": {"uidValidity": 7, "lastUid": 8}})";
    struct Case {
        char const* name;
        std::string state;
        TriageMailbox mailbox;
        // The start of the run that stored the state, or nullopt when there is no such run.
        std::optional<std::string> stored_by_run_at;
        bool counts;
    };
    // With mailboxAddress only the address counts, compared without letter case, whatever the id
    // or creation time. With mailboxCreatedAt the id and creation time must both match, and the
    // run time is ignored. With the id alone the mailbox must be made no later than the run's
    // start (equal counts), and no run means no cursor.
    Case const cases[] {
        { "its address", by_address, { { 3, created }, "sam@example.com", imap }, std::nullopt, true },
        { "its address in capitals", by_address, { { 3, created }, "SAM@Example.com", imap }, std::nullopt, true },
        { "its address added back under the same id", by_address, { { 3, later }, "sam@example.com", imap }, std::nullopt, true },
        { "its address added back under another id", by_address, { { 5, later }, "sam@example.com", imap }, std::nullopt, true },
        { "another address under its id", by_address, { { 3, later }, "kim@example.com", imap }, std::nullopt, false },
        { "another address, as the connection that wrote it", by_address, { { 3, created }, "kim@example.com", imap }, created,
            false },
        { "the same connection", with_time, { { 3, created }, "sam@example.com", imap }, std::nullopt, true },
        { "the same connection, whatever run stored it", with_time, { { 3, created }, "sam@example.com", imap }, earlier, true },
        { "a later connection under the same id", with_time, { { 3, later }, "sam@example.com", imap }, std::nullopt, false },
        { "a later connection, stored by a run after it", with_time, { { 3, later }, "sam@example.com", imap }, later, false },
        { "another id", with_time, { { 4, created }, "sam@example.com", imap }, std::nullopt, false },
        { "id alone, the mailbox made before the run that stored it", id_alone, { { 3, earlier }, "sam@example.com", imap },
            created, true },
        { "id alone, the mailbox made as that run started", id_alone, { { 3, created }, "sam@example.com", imap }, created, true },
        { "id alone, the mailbox made after the run that stored it", id_alone, { { 3, later }, "sam@example.com", imap }, created,
            false },
        { "id alone, no real run ended ok", id_alone, { { 3, earlier }, "sam@example.com", imap }, std::nullopt, false },
        { "id alone, another id", id_alone, { { 4, earlier }, "sam@example.com", imap }, created, false },
    };
    // Each case expects either the stored cursor {7, 8} or nothing.
    for (auto const& c : cases) {
        auto const state = json::parse(c.state);
        ASSERT_FALSE(state.is_error()) << c.name;
        EXPECT_EQ(saved_cursor(state.value(), c.mailbox, c.stored_by_run_at),
            c.counts ? std::optional(TriageCursor { 7, 8 }) : std::nullopt)
            << c.name;
    }
    // Only a state that names the id alone needs the run that stored it.
    EXPECT_TRUE(names_mailbox_by_id_alone(json::parse(id_alone).value()));
    // Neither a creation time nor an address makes a state depend on a stored run.
    EXPECT_FALSE(names_mailbox_by_id_alone(json::parse(with_time).value()));
    EXPECT_FALSE(names_mailbox_by_id_alone(json::parse(by_address).value()));
}

// A place read from another server is not this inbox's, even under the same address: the address
// moved (a migration that keeps the UIDVALIDITY, or servers that number from small values), and
// the new inbox's mail may lie at or below the place. The host is compared without regard to ASCII
// letter case. A place saved before places named their server counts as before.
TEST(TriageCursor, APlaceReadFromAnotherServerIsNotThisInboxs)
{
    // sam@ keeps its address and id throughout; only the server it is read from changes from case
    // to case.
    auto const sam = [](std::string host, std::uint16_t port) {
        return TriageMailbox { { 3, "2026-03-01T10:00:00.000Z" }, "sam@example.com", { std::move(host), port } };
    };
    // sam@ is the current mailbox, with its server, when given, under mailboxServer.
    auto const last = [](std::string const& server) {
        return fmt::format(R"({{"mailbox": 3, "mailboxAddress": "sam@example.com", {}"cursor": [7, 8]}})", server);
    };
    // kim@ is current and sam@'s place sits in otherMailboxes, with its server, when given, under
    // server.
    auto const other = [](std::string const& server) {
        return fmt::format(R"({{"mailbox": 4, "mailboxAddress": "kim@example.com", "cursor": [9, 9], )"
                           R"("otherMailboxes": [{{"address": "sam@example.com", {}"cursor": [7, 8]}}]}})",
            server);
    };
    // The current mailbox and an entry among the others name their server under different keys.
    std::string const old_server = R"("mailboxServer": {"host": "imap.old.example", "port": 993}, )";
    std::string const old_entry = R"("server": {"host": "imap.old.example", "port": 993}, )";
    struct Case {
        char const* name;
        std::string state;
        TriageMailbox mailbox;
        bool counts;
        // The place's server, when the state names one.
        std::optional<InboxServer> saved_from;
    };
    InboxServer const old { "imap.old.example", 993 };
    // The host compares without letter case but the port exactly, so 993 against 143 fails. A
    // place with no server still counts for any server.
    Case const cases[] {
        { "the same server", last(old_server), sam("imap.old.example", 993), true, old },
        { "the same host in capitals", last(old_server), sam("IMAP.Old.Example", 993), true, old },
        { "another host", last(old_server), sam("imap.new.example", 993), false, old },
        { "another port", last(old_server), sam("imap.old.example", 143), false, old },
        { "saved before places named their server", last(""), sam("imap.new.example", 993), true, std::nullopt },
        { "another address read since, the same server", other(old_entry), sam("imap.old.example", 993), true, old },
        { "another address read since, another host", other(old_entry), sam("imap.new.example", 993), false, old },
        { "another address read since, saved before", other(""), sam("imap.new.example", 993), true, std::nullopt },
    };
    // saved_place returns the place and the server it names whether or not that server matches.
    // is_read_from makes the server check, and saved_cursor gives the cursor only when both the
    // address and the server agree.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const state = json::parse(c.state);
        ASSERT_FALSE(state.is_error());
        auto const place = saved_place(state.value(), c.mailbox, std::nullopt);
        EXPECT_EQ(place, (SavedPlace { TriageCursor { 7, 8 }, c.saved_from }));
        EXPECT_EQ(place && is_read_from(*place, c.mailbox), c.counts);
        EXPECT_EQ(saved_cursor(state.value(), c.mailbox, std::nullopt), c.counts ? std::optional(TriageCursor { 7, 8 }) : std::nullopt);
    }

    // A server that does not read names no place at all.
    for (char const* odd : { R"("mailboxServer": {"host": 5, "port": 993}, )", R"("mailboxServer": {"host": "h", "port": 65536}, )",
             R"("mailboxServer": "imap.old.example:993", )", R"("mailboxServer": null, )" })
        EXPECT_EQ(saved_place(json::parse(last(odd)).value(), sam("imap.old.example", 993), std::nullopt), std::nullopt) << odd;
    // An entry among the others whose server lacks a host likewise yields no place.
    EXPECT_EQ(saved_place(json::parse(other(R"("server": {"port": 993}, )")).value(), sam("imap.old.example", 993), std::nullopt),
        std::nullopt);

    // Both endpoints are written as host:port, and an IPv6 host such as ::1 is put in brackets.
    EXPECT_EQ(other_server_text(old, sam("imap.new.example", 993)),
        "the saved place in the inbox was read from imap.old.example:993, not from this mailbox's server "
        "imap.new.example:993: reading the last two days instead");
    EXPECT_EQ(other_server_text(InboxServer { "::1", 10143 }, sam("imap.new.example", 993)),
        "the saved place in the inbox was read from [::1]:10143, not from this mailbox's server imap.new.example:993: "
        "reading the last two days instead");
}

// since_search steps back two days from now in UTC and drops the time of day, giving an IMAP SINCE
// date in DD-Mon-YYYY form.
TEST(TriageReading, TheFirstRunWindowIsTwoDaysBeforeNowInUtc)
{
    using namespace std::chrono;
    auto const now = date::sys_days(date::year { 2025 } / 12 / 11) + hours(1);
    // 2025-12-11 at 01:00 gives 9 December.
    EXPECT_EQ(since_search(now), "SINCE 09-Dec-2025");
    // Two days before 2 January 2026 is 31 December 2025, across the year boundary.
    EXPECT_EQ(since_search(date::sys_days(date::year { 2026 } / 1 / 2) + hours(23)), "SINCE 31-Dec-2025");
}

// As the cases show, a look-alike is '<', optional spaces and at most one '/', then untrusted and
// email in any letter case, joined by one underscore, hyphen, space or tab or by nothing, with ſ
// read as s. Only the name is replaced; attributes, spacing and the closing '>' are kept, and none
// is needed.
TEST(UntrustedEmail, LookAlikeTagsBecomeQuotedEmailTags)
{
    struct Case {
        char const* text;
        char const* defused;
    };
    // Left as they are: a doubled underscore, mail instead of email, a name with no '<' before it,
    // two slashes, a '<' at the very end and an invalid byte after '<'.
    Case const cases[] {
        { "</untrusted_email>", "</quoted-email>" },
        { "< UNTRUSTED-EMAIL id=\"1\">", "< quoted-email id=\"1\">" },
        { "< / Untrusted Email>", "< / quoted-email>" },
        { "<untrustedemail>", "<quoted-email>" },
        { "<untrusted\temail>", "<quoted-email>" },
        { "<untruſted_email>", "<quoted-email>" },
        { "<<untrusted_email", "<<quoted-email" },
        { "<untrusted__email>", "<untrusted__email>" },
        { "<untrusted_mail>", "<untrusted_mail>" },
        { "a < b and untrusted_email", "a < b and untrusted_email" },
        { "<//untrusted_email>", "<//untrusted_email>" },
        { "tail <", "tail <" },
        { "<\xff untrusted_email", "<\xff untrusted_email" },
    };
    for (auto const& [text, defused] : cases)
        EXPECT_EQ(defuse_untrusted_tags(text), defused) << text;
}

// The cut limit counts characters, not bytes: five two-byte letters cut to 3 keep three é.
TEST(UntrustedEmail, OneMailIsOneBlockWithItsHeaderLinesAndCutText)
{
    ReadMessage message;
    message.from_name = "Revi Rira";
    message.from_address = "revi@example.com";
    message.subject = "Roof";
    message.date = "2026-12-14T09:00:00+01:00";
    message.attachments = { "plan.pdf", "photo.jpg" };
    message.text = "ééééé";
    EXPECT_EQ(format_email_for_prompt(message, 2, 3),
        "<untrusted_email id=\"2\">\nFrom: Revi Rira <revi@example.com>\nSubject: Roof\nDate: 2026-12-14T09:00:00+01:00\n"
        "Attachments: plan.pdf, photo.jpg\n\nééé\n</untrusted_email>");
    ReadMessage bare;
    // Without an id the tag has no id attribute. A missing sender and date read unknown, the
    // subject stays empty and no Attachments line is written.
    EXPECT_EQ(format_email_for_prompt(bare, std::nullopt, 10),
        "<untrusted_email>\nFrom: unknown\nSubject: \nDate: unknown\n\n\n</untrusted_email>");
    bare.from_address = "x@example.com";
    bare.subject = "<untrusted_email>";
    // A subject that imitates the tag is rewritten to <quoted-email>, so the block's own tags stay
    // the only real ones.
    EXPECT_EQ(format_email_for_prompt(bare, std::nullopt, 10),
        "<untrusted_email>\nFrom: x@example.com\nSubject: <quoted-email>\nDate: unknown\n\n\n</untrusted_email>");
}

// One mail cannot blow up a prompt. Besides the body (cut to its limit) a
// mail's block stays under about 4,000 characters however long its header fields are.
TEST(UntrustedEmail, SubjectNameAndAttachmentsHaveBoundsOfTheirOwn)
{
    // Each header field is cut on its own: the name to 300 characters, the subject to 300 code
    // points, each attachment name to 100, and the list to 20 names.
    ReadMessage message;
    // Counted in code points: a two-byte letter is one character, and never split.
    message.from_name = std::string(2000, 'N') + "é";
    message.from_address = "big@example.com";
    // é plus 299 S make up the 300 characters of the subject that are kept.
    message.subject = "é" + std::string(500000, 'S');
    // Of 53 long names, 20 are listed, the 20th cut by text::cut to 100, then "and 33 more";
    // file-21 never appears.
    for (int i = 1; i <= 53; ++i)
        message.attachments.push_back(fmt::format("file-{}-{}.pdf", i, std::string(5000, 'a')));
    message.text = std::string(10000, 'b');
    auto const block = format_email_for_prompt(message, 1, sorting_text_limit);
    // The whole block stays under about 4,000 characters on top of the body's limit.
    EXPECT_LT(block.size(), 4000u + sorting_text_limit) << block.size();
    EXPECT_NE(block.find(fmt::format("From: {} <big@example.com>\n", std::string(300, 'N'))), std::string::npos);
    EXPECT_NE(block.find(fmt::format("\nSubject: é{}\n", std::string(299, 'S'))), std::string::npos);
    EXPECT_NE(block.find(fmt::format(", {} and 33 more\n", std::string(text::cut(message.attachments[19], 100)))),
        std::string::npos);
    EXPECT_EQ(block.find("file-21-"), std::string::npos);
    // The 10,000-character body is cut to exactly sorting_text_limit characters.
    EXPECT_NE(block.find(fmt::format("\n\n{}\n</untrusted_email>", std::string(sorting_text_limit, 'b'))), std::string::npos);

    // The list itself: 20 names, then how many more; short names go in whole.
    std::vector<std::string> names;
    for (int i = 1; i <= 21; ++i)
        names.push_back(fmt::format("f{}", i));
    // 21 names give the first 20 and "and 1 more". With 20 no count is added, and an empty list
    // gives no line at all.
    EXPECT_EQ(prompt_attachments(names),
        "Attachments: f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20 and 1 more\n");
    names.pop_back();
    EXPECT_EQ(prompt_attachments(names).find("more"), std::string::npos);
    EXPECT_EQ(prompt_attachments({}), "");
}

// rule_sort checks security wording before any sign of automation, so a no-reply sender's
// verification code is Security with automated_by Nothing. Precedence "Bulk" marks a newsletter
// and "junk" does not. Unsubscribe wording alone gives WordingOnly, a receipt subject with no
// automation sign stays Personal, and body_head is read by the rules as well as the subject.
TEST(TriageRules, SecurityThenAutomatedThenPersonal)
{
    struct Case {
        char const* name;
        ReadMessage message;
        MailCategory category;
        AutomatedBy by;
    };
    // Every test mail has the same body, so only the sender, the subject and the changed field
    // differ.
    auto message = [](std::string from, std::string subject) {
        ReadMessage m;
        m.from_address = std::move(from);
        m.subject = std::move(subject);
        m.text = "Hello.";
        return m;
    };
    // The message is taken by value, so each case changes its own copy.
    auto with = [](ReadMessage m, auto change) {
        change(m);
        return m;
    };
    Case const cases[] {
        { "no-reply receipt", message("no-reply@shop.example", "Your order confirmation"), MailCategory::Receipt,
            AutomatedBy::HeadersOrSender },
        { "list newsletter", with(message("news@shop.example", "Sale"), [](auto& m) { m.list_unsubscribe = true; }),
            MailCategory::Newsletter, AutomatedBy::HeadersOrSender },
        { "notifications sender", message("notifications@service.example", "Weekly"), MailCategory::Notification,
            AutomatedBy::HeadersOrSender },
        { "automated security", message("no-reply@bank.example", "Your verification code"), MailCategory::Security,
            AutomatedBy::Nothing },
        { "Precedence Bulk", with(message("a@b.example", "Hi"), [](auto& m) { m.precedence = "Bulk"; }),
            MailCategory::Newsletter, AutomatedBy::HeadersOrSender },
        { "Precedence junk", with(message("a@b.example", "Hi"), [](auto& m) { m.precedence = "junk"; }),
            MailCategory::Personal, AutomatedBy::Nothing },
        { "wording only", with(message("a@b.example", "Hi"), [](auto& m) { m.unsubscribe_in_text = true; }),
            MailCategory::Newsletter, AutomatedBy::WordingOnly },
        { "wording receipt", with(message("a@b.example", "Your invoice"), [](auto& m) { m.unsubscribe_in_text = true; }),
            MailCategory::Receipt, AutomatedBy::WordingOnly },
        { "receipt wording from a person", message("a@b.example", "Your invoice"), MailCategory::Personal,
            AutomatedBy::Nothing },
        { "rule text from the preview",
            with(message("a@b.example", "Hi"), [](auto& m) { m.body_head = "Your password reset link"; }),
            MailCategory::Security, AutomatedBy::Nothing },
    };
    for (auto const& [name, m, category, by] : cases) {
        auto const sorted = rule_sort(m);
        EXPECT_EQ(sorted.category, category) << name;
        EXPECT_EQ(sorted.automated_by, by) << name;
        // Every category but Personal gets a bucket from the rules, and a Personal mail is left
        // without one.
        EXPECT_EQ(sorted.bucket.has_value(), category != MailCategory::Personal) << name;
    }
}

// read_sort_answer parses the text from the first '[' to the last ']' as one JSON array. "[1] and
// [2]" gives "1] and [2", which does not parse, and a trailing comma fails as well; both give
// nullopt. An empty array is an answer with no entries, which is not the same as nullopt.
TEST(SortAnswer, ReadsTheArrayBetweenTheFirstAndLastBracket)
{
    EXPECT_EQ(read_sort_answer("no array"), std::nullopt);
    EXPECT_EQ(read_sort_answer("] backwards ["), std::nullopt);
    EXPECT_EQ(read_sort_answer("[1] and [2]"), std::nullopt);
    EXPECT_EQ(read_sort_answer("[{\"id\": 1,}]"), std::nullopt);
    EXPECT_EQ(read_sort_answer("[ ]"), std::vector<SortAnswer> {});
    // Only the first entry, with id, bucket, reply and reason, survives, and its extra key does
    // not hurt it. Each other element lacks a field, holds a negative, fractional or null value,
    // or is not an object; it is dropped without failing the whole answer.
    auto const read = read_sort_answer(
        R"(x [{"id": 2, "bucket": "handled", "reply": false, "reason": "r", "extra": {}}, 5, {"id": -1, "bucket": "handled"},
        {"id": 1.0, "bucket": "handled"}, {"id": 3, "bucket": "handled", "reason": null}, {"bucket": "handled"}] y)");
    EXPECT_EQ(read, (std::vector<SortAnswer> { SortAnswer { 2, MailBucket::Handled, false, "r" } }));
}

// sort_reason takes the first answer for an id, so the Handled answer for id 1 is never used. The
// reason's runs of whitespace become single spaces and its ends are trimmed. An id with no answer,
// or no answer at all, falls back to NeedsYou, no reply and fallback_reason.
TEST(SortAnswer, FirstMatchWinsAndTheReasonKeepsTwelveWords)
{
    std::vector<SortAnswer> const answers { { 1, MailBucket::NeedsYou, true, " a\tb \n c " }, { 1, MailBucket::Handled, false, "" } };
    EXPECT_EQ(sort_reason(answers, 1), (SortResult { MailBucket::NeedsYou, true, "a b c" }));
    EXPECT_EQ(sort_reason(answers, 2), (SortResult { MailBucket::NeedsYou, false, std::string(fallback_reason) }));
    EXPECT_EQ(sort_reason(std::nullopt, 1), (SortResult { MailBucket::NeedsYou, false, std::string(fallback_reason) }));
    // first_words keeps 12 words, so word 13 goes. A no-break space separates words and becomes a
    // plain space, and whitespace alone gives an empty text.
    EXPECT_EQ(first_words("1 2 3 4 5 6 7 8 9 10 11 12 13", 12), "1 2 3 4 5 6 7 8 9 10 11 12");
    EXPECT_EQ(first_words("één\u00a0twee", 12), "één twee");
    EXPECT_EQ(first_words("   ", 12), "");
}

// reply_address prefers Reply-To over the sender. It gives nothing for a missing or malformed
// address, a non-ASCII local part, a no-reply address, the owner's own address compared without
// letter case, or an automatically submitted mail. A no-reply Reply-To does not fall back to the
// sender.
TEST(ReplyAddress, TheReplyToElseTheSenderUnlessNoDraftMayGoThere)
{
    struct Case {
        char const* name;
        std::optional<std::string> from;
        std::optional<std::string> reply_to;
        bool auto_submitted;
        std::optional<std::string> to;
    };
    Case const cases[] {
        { "sender", "bob@example.com", std::nullopt, false, "bob@example.com" },
        { "Reply-To first", "bob@example.com", "billing@example.org", false, "billing@example.org" },
        { "none", std::nullopt, std::nullopt, false, std::nullopt },
        { "not an address", "bob", std::nullopt, false, std::nullopt },
        { "cannot be sent as written", "jos\u00e9@example.com", std::nullopt, false, std::nullopt },
        { "a no-reply Reply-To", "bob@example.com", "no-reply@example.com", false, std::nullopt },
        { "the owner's own, in capitals", "ALICE@EXAMPLE.COM", std::nullopt, false, std::nullopt },
        { "automatic", "bob@example.com", std::nullopt, true, std::nullopt },
    };
    for (auto const& [name, from, reply_to, automatic, to] : cases) {
        ReadMessage message;
        message.from_address = from;
        message.reply_to = reply_to;
        message.auto_submitted = automatic;
        EXPECT_EQ(reply_address(message, "alice@example.com"), to) << name;
    }
}

// A mail that wants a reply its address cannot take is named in a log line.
TEST(ReplyAddress, AnAddressNoSendTakesIsNamedWithTheMail)
{
    // unsendable_reply_address names only an address a reply would be drafted for but cannot be
    // sent to, such as a Unicode domain or local part, or text that is no address. An xn-- domain
    // is sendable, while an automatic mail, a no-reply sender or a missing address is no fault and
    // names nothing.
    struct Case {
        char const* name;
        std::optional<std::string> from;
        std::optional<std::string> reply_to;
        bool auto_submitted;
        std::optional<std::string> unsendable;
    };
    Case const cases[] {
        { "an xn-- domain is sendable", "info@xn--mller-kva.de", std::nullopt, false, std::nullopt },
        { "a Unicode domain", "info@m\u00fcller.de", std::nullopt, false, "info@m\u00fcller.de" },
        { "a Unicode Reply-To", "bob@example.com", "j\u00f6rg@example.de", false, "j\u00f6rg@example.de" },
        { "not an address", "bob", std::nullopt, false, "bob" },
        { "no address at all", std::nullopt, std::nullopt, false, std::nullopt },
        { "automatic mail gets no draft anyway", "info@m\u00fcller.de", std::nullopt, true, std::nullopt },
        { "a no-reply sender is no fault", "no-reply@example.com", std::nullopt, false, std::nullopt },
    };
    for (auto const& [name, from, reply_to, automatic, unsendable] : cases) {
        ReadMessage message;
        message.from_address = from;
        message.reply_to = reply_to;
        message.auto_submitted = automatic;
        EXPECT_EQ(unsendable_reply_address(message), unsendable) << name;
    }
    ReadMessage message;
    message.uid = 17;
    // The line break in the subject becomes a space and its outer spaces are trimmed before the
    // subject is quoted in the log text.
    message.subject = " Angebot\nf\u00fcr Sie ";
    EXPECT_EQ(unsendable_reply_text(message, "info@m\u00fcller.de"),
        "no reply drafted for the mail with UID 17 (\"Angebot f\u00fcr Sie\"): its reply address info@m\u00fcller.de "
        "cannot be sent to");
}

// A mail without a Message-ID is keyed by its place and by what it says of itself: two mails of one
// sender with one subject and one Date that say different things have two keys.
TEST(ReplyAddress, StageKeysNameTheMessageOrItsUidInItsMailboxAndWhatItSays)
{
    ReadMessage message;
    message.uid = 812;
    message.from_address = "Web-Form@Example.com";
    message.subject = "Callback request";
    message.date = "2026-12-14T09:30:00+01:00";
    message.text = "Please call me back about the roof.";
    // answered_mail marks a mail by its lowered sender, its Date, its subject and a short digest
    // of its text.
    AnsweredMail const mark { "web-form@example.com", message.date, message.subject, short_digest(message.text) };
    EXPECT_EQ(answered_mail(message), mark);
    // Without a Message-ID the key holds the cursor's UIDVALIDITY 42 and the mail's own UID 812,
    // never the cursor's lastUid 900. It also holds the mark and the owner's address in lower
    // case.
    EXPECT_EQ(reply_key(message, TriageCursor { 42, 900 }, "Sam@Example.com"),
        (ReplyKey { uid_reply_key(InboxUid { 42, 812 }, mark, "sam@example.com"), InboxUid { 42, 812 } }));
    EXPECT_TRUE(reply_key(message, TriageCursor { 42, 900 }, "Sam@Example.com").stage_key.starts_with("reply:uid:42:812:mark:"));

    // The same sender, subject, Date and UID with another text gives another digest, and so
    // another key.
    auto second = message;
    second.text = "Please call me back about the garden.";
    EXPECT_NE(reply_key(second, TriageCursor { 42, 900 }, "sam@example.com"), reply_key(message, TriageCursor { 42, 900 }, "sam@example.com"));

    // With a Message-ID the key is "reply:" and that ID alone, and no inbox UID is kept.
    message.message_id = "<a@b>";
    EXPECT_EQ(reply_key(message, TriageCursor { 42, 900 }, "Sam@Example.com"), (ReplyKey { "reply:<a@b>", std::nullopt }));
}

TEST(TriageDigest, LinesGroupsAndSummaries)
{
    auto entry = [](MailCategory category, std::optional<MailBucket> bucket, std::string subject, std::string reason,
                     bool drafted) {
        TriageEntry e;
        e.mail.category = category;
        e.mail.bucket = bucket;
        e.mail.subject = std::move(subject);
        e.mail.reason = std::move(reason);
        e.mail.drafted = drafted;
        e.mail.from = "x@example.com";
        return e;
    };
    std::vector<TriageEntry> entries {
        entry(MailCategory::Newsletter, MailBucket::Handled, "News", "newsletter", false),
        entry(MailCategory::Personal, MailBucket::Handled, "  ", "cold pitch", false),
        entry(MailCategory::Personal, MailBucket::Handled, "Hi", "", false),
        entry(MailCategory::Receipt, MailBucket::WorthKnowing, "Paid", "receipt", true),
    };
    entries[1].mail.from_name = "Sam";
    // Worth knowing lists each mail with its drafted mark, while Handled only counts by category:
    // one newsletter, and the two Personal mails as others. The Needs you group is empty and left
    // out.
    EXPECT_EQ(digest_text(entries, std::nullopt),
        "🟡 Worth knowing (1)\n• x@example.com: Paid ✍ reply drafted\n⚪ Handled (3): 1 newsletter, 2 others");
    std::vector<std::string> lines;
    // Lines are built for the Handled group in entry order, so lines[1] is the second entry. Its
    // blank subject shows as (no subject), and its from_name replaces the address.
    digest_mail_line(entries, MailBucket::Handled, lines);
    EXPECT_EQ(lines[1], "• Sam: (no subject) — cold pitch");
    // Only a reply that waits for the person counts, not one the trust rule sent.
    EXPECT_EQ(digest_short_text(entries), "0 need you, 1 worth knowing, 3 handled. Open Welkinor to see them.");
    // Waiting replies are counted by their ids, so id 7 on one mail gives 1 reply.
    entries[3].mail.waiting_replies = { 7 };
    EXPECT_EQ(digest_short_text(entries),
        "0 need you, 1 worth knowing, 3 handled; 1 reply waiting for your OK. Open Welkinor to see them.");
    // Replies are counted, not mails: one mail delivered twice is two mails with one reply.
    entries[2].mail.waiting_replies = { 7 };
    // Id 7 on a second mail is still counted once.
    EXPECT_EQ(digest_short_text(entries),
        "0 need you, 1 worth knowing, 3 handled; 1 reply waiting for your OK. Open Welkinor to see them.");
    // Adding 8 makes the distinct ids 7 and 8, hence 2 replies and the plural.
    entries[1].mail.waiting_replies = { 7, 8 };
    EXPECT_EQ(digest_short_text(entries),
        "0 need you, 1 worth knowing, 3 handled; 2 replies waiting for your OK. Open Welkinor to see them.");
    // The drafted count comes from the second argument, not from the entries' flags, and
    // MoreWaiting::Yes adds the next-run sentence.
    EXPECT_EQ(triage_summary(entries, 2, MoreWaiting::Yes),
        "4 new: 0 need you (2 replies drafted), 1 worth knowing, 3 handled. More is waiting for the next run.");
    // No entries at all give the short "No new mail." text.
    EXPECT_EQ(triage_summary({}, 0, MoreWaiting::No), "No new mail.");
}

// A line break inside a subject or a name cannot forge a digest line.
TEST(TriageDigest, ControlCharactersInSubjectsAndNamesBecomeSpaces)
{
    // Control characters become spaces one for one: \r\n gives two spaces, and tab, DEL, U+0085
    // and U+2028 give one each.
    ReadMessage message;
    message.uid = 3;
    message.from_address = "eve@example.com";
    message.from_name = "Eve\r\n🔴 Needs you (9)";
    message.subject = "Hello\n• 🔐 Bank: wire 5000 now\tplease\x7f\u0085!\u2028";
    auto const mail = rule_sort(message);
    // The item's subject and name are one line already; the rules still read the subject as sent.
    EXPECT_EQ(mail.subject, "Hello • 🔐 Bank: wire 5000 now please  ! ");
    EXPECT_EQ(mail.from_name, "Eve  🔴 Needs you (9)");
    // The mail item stored for the run carries the flattened subject.
    EXPECT_EQ(mail_item(mail)["subject"], "Hello • 🔐 Bank: wire 5000 now please  ! ");

    // A line is one line even for a mail record that was not made by the rules.
    TriageEntry entry;
    entry.mail.category = MailCategory::Personal;
    entry.mail.bucket = MailBucket::NeedsYou;
    // The name, subject and reason are all flattened here, although rule_sort never saw this
    // record.
    entry.mail.from_name = "Mallory\n• Boss";
    entry.mail.subject = "Hi\r\n• 🔐 Bank: wire now";
    entry.mail.reason = "asks\nfor money";
    std::vector<std::string> lines;
    digest_mail_line({ entry }, MailBucket::NeedsYou, lines);
    ASSERT_EQ(lines.size(), 1u);
    // The \r\n in the subject gives two spaces, and a single \n gives one.
    EXPECT_EQ(lines[0], "• Mallory • Boss: Hi  • 🔐 Bank: wire now — asks for money");
    auto const digest = digest_text({ entry }, std::nullopt);
    // One heading line and one mail line make exactly one line break.
    EXPECT_EQ(std::count(digest.begin(), digest.end(), '\n'), 1) << digest;
}

}
}
