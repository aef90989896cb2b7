#include "jobs/inbox_triage/reading_block.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/text.h"
#include "mail/imap_connect.h"
#include "mail/imap_folders.h"

namespace welkinor {

namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

std::string uid_list(std::vector<std::uint32_t> const& uids)
{
    return fmt::format("{}", fmt::join(uids, ","));
}

char const* section_of(FetchedPart part) { return part == FetchedPart::Whole ? "BODY[]" : "BODY[HEADER]"; }

// Consecutive UIDs fetched with one command: the same part, in ascending order.
struct BodyGroup {
    FetchedPart part { FetchedPart::Whole };
    std::vector<std::uint32_t> uids;
};

// What the body fetches have brought so far.
struct Bodies {
    std::map<std::uint32_t, FetchedMessage> received;
    // Answered without the section asked for.
    std::set<std::uint32_t> without_section;
    // Asked for twice and not given: named in the log and passed over.
    std::set<std::uint32_t> given_up;
    std::uint64_t held { 0 };
    std::uint32_t first_uid { 0 };

    // The run's first mail was read or given up: from here on the run moves on whatever else it
    // reads, so the time stop no longer waits.
    bool first_settled() const { return received.contains(first_uid) || given_up.contains(first_uid); }
};

// One command for `uids`. Every answer of it is seen here, also one without its UID; the UIDs
// that did not come back are what the caller finds missing in `into`. Once the first mail of the
// run is in and the budget's bytes or time are used up, the rest of the answer is left unread
// (the session then ends).
asio::awaitable<MailResult<FetchEnd>> fetch_bodies(ImapSession& session, std::vector<std::uint32_t> uids,
    FetchedPart part, std::map<std::uint32_t, std::uint32_t> const& sizes, ReadingBudget budget, Bodies& into)
{
    std::set<std::uint32_t> const asked(uids.begin(), uids.end());
    std::size_t outstanding = asked.size();
    auto sink = [&, part](ImapFetch fetch) {
        if (!fetch.uid || !asked.contains(*fetch.uid) || into.received.contains(*fetch.uid))
            return FetchFlow::Continue;
        auto* bytes = fetch.section(section_of(part));
        if (!bytes) {
            into.without_section.insert(*fetch.uid);
            return FetchFlow::Continue;
        }
        into.held += bytes->size();
        auto const size = sizes.find(*fetch.uid);
        into.received.emplace(*fetch.uid,
            FetchedMessage { *fetch.uid, std::move(*bytes), size == sizes.end() ? 0 : size->second, part });
        --outstanding;
        bool const spent = into.held >= budget.bytes || SteadyClock::now() >= budget.stop_at;
        return outstanding > 0 && spent && into.first_settled() ? FetchFlow::Stop : FetchFlow::Continue;
    };
    auto fetching = session.uid_fetch_each(uid_list(uids), part == FetchedPart::Whole ? "(UID BODY.PEEK[])" : "(UID BODY.PEEK[HEADER])", sink);
    auto fetched = co_await std::move(fetching);
    if (fetched.is_error())
        co_return mail_error_from_imap(fetched.error());
    co_return fetched.value();
}

// The kept UIDs in ascending order, cut where the next body would pass the byte budget (the
// first is always taken), in groups of one part each. The first mail is a group of its own: its
// answer has then ended, read or not, before anything else is waited for, so a first body that
// never comes is asked for again and given up instead of holding the time stop until the
// reading deadline, run after run.
std::vector<BodyGroup> plan_bodies(std::vector<std::uint32_t> const& uids, std::map<std::uint32_t, std::uint32_t> const& sizes,
    std::uint64_t budget)
{
    std::vector<BodyGroup> groups;
    std::uint64_t planned = 0;
    for (auto const uid : uids) {
        auto const found = sizes.find(uid);
        auto const size = found == sizes.end() ? 0 : found->second;
        auto const part = size > whole_fetch_limit ? FetchedPart::HeaderOnly : FetchedPart::Whole;
        // A header is small beside a body: only bodies count.
        std::uint64_t const cost = part == FetchedPart::Whole ? size : 0;
        if (!groups.empty() && planned + cost > budget)
            break;
        planned += cost;
        if (groups.empty() || groups.back().part != part)
            groups.push_back({ part, {} });
        groups.back().uids.push_back(uid);
    }
    if (!groups.empty() && groups.front().uids.size() > 1) {
        auto& rest = groups.front().uids;
        BodyGroup first { groups.front().part, { rest.front() } };
        rest.erase(rest.begin());
        groups.insert(groups.begin(), std::move(first));
    }
    return groups;
}

// How a mail given up is named in the log beside its UID: its subject, asked for by that header
// field alone (a server that cannot give a body may still have it), else "subject unknown".
asio::awaitable<MailResult<std::map<std::uint32_t, std::string>>> subjects_of(
    ImapSession& session, std::vector<std::uint32_t> uids)
{
    std::map<std::uint32_t, std::string> named;
    for (auto const uid : uids)
        named.emplace(uid, "subject unknown");
    constexpr char const* subject_section = "BODY[HEADER.FIELDS (SUBJECT)]";
    auto fetching = session.uid_fetch(uid_list(uids), "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])");
    auto fetched = co_await std::move(fetching);
    if (fetched.is_error()) {
        // A refusal leaves the subjects unknown; a broken connection ends the reading as any fetch does.
        auto const kind = fetched.error().kind;
        if (kind == ImapFailure::Kind::No || kind == ImapFailure::Kind::Bad)
            co_return named;
        co_return mail_error_from_imap(fetched.error());
    }
    for (auto const& answer : fetched.value()) {
        auto const* header = answer.section(subject_section);
        auto const found = named.find(answer.uid.value_or(0));
        if (!header || found == named.end())
            continue;
        auto const subject = read_message(found->first, *header, FetchedPart::HeaderOnly).subject;
        found->second = subject.empty() ? "no subject" : fmt::format("subject \"{}\"", text::excerpt(text::one_line(subject)));
    }
    co_return named;
}

}

std::string since_search(time::Instant now)
{
    static constexpr std::array<char const*, 12> months { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep",
        "Oct", "Nov", "Dec" };
    auto const day = date::year_month_day(date::floor<date::days>(now - first_run_window));
    return fmt::format("SINCE {:02}-{}-{:04}", static_cast<unsigned>(day.day()),
        months[static_cast<unsigned>(day.month()) - 1], static_cast<int>(day.year()));
}

asio::awaitable<MailResult<NewMail>> read_new_mail(
    ImapSession& session, std::optional<TriageCursor> cursor, time::Instant now, ReadingBudget budget)
{
    auto examining = session.examine("INBOX");
    auto status = co_await std::move(examining);
    if (status.is_error())
        co_return mail_error_from_imap(status.error());
    auto const uid_validity = status->uid_validity.value_or(0);

    NewMail mail;
    // A cursor of another UIDVALIDITY names other messages: read the first-run window instead. So
    // does one at or above the inbox's next UID, which no mail of this inbox has reached: it was
    // written for another inbox that happens to report the same UIDVALIDITY (the address moved to
    // another server), and searching above it would find nothing until this inbox caught up.
    auto const next_uid = status->uid_next.value_or(0);
    bool const same_numbering = cursor && cursor->uid_validity == uid_validity;
    bool const beyond_inbox = same_numbering && next_uid > 0 && cursor->last_uid >= next_uid;
    if (beyond_inbox) {
        mail.notes.push_back(fmt::format("the saved place in the inbox (UID {}) is at or above the inbox's next UID {}, so "
                                         "it was not written for this inbox: reading the last two days instead",
            cursor->last_uid, next_uid));
    }
    bool const from_cursor = same_numbering && !beyond_inbox;
    auto const search = from_cursor
        ? fmt::format("UID {}:*", cursor->last_uid == UINT32_MAX ? UINT32_MAX : cursor->last_uid + 1)
        : since_search(now);
    auto searching = session.uid_search(search);
    auto found = co_await std::move(searching);
    if (found.is_error())
        co_return mail_error_from_imap(found.error());
    auto uids = found.release_value();
    // "UID n:*" is answered with the highest UID even when nothing is above the cursor.
    if (from_cursor)
        std::erase_if(uids, [&](std::uint32_t uid) { return uid <= cursor->last_uid; });
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (uids.size() > most_mails_per_run)
        uids.resize(most_mails_per_run);

    if (uids.empty()) {
        mail.cursor = { uid_validity, from_cursor ? cursor->last_uid : (next_uid == 0 ? 0 : next_uid - 1) };
        co_return mail;
    }

    auto sizing = session.uid_fetch(uid_list(uids), "(UID RFC822.SIZE)");
    auto size_answers = co_await std::move(sizing);
    if (size_answers.is_error())
        co_return mail_error_from_imap(size_answers.error());
    std::map<std::uint32_t, std::uint32_t> sizes;
    for (auto const& answer : size_answers.value()) {
        if (answer.uid)
            sizes.insert_or_assign(*answer.uid, answer.size.value_or(0));
    }

    auto const groups = plan_bodies(uids, sizes, budget.bytes);
    Bodies bodies;
    bodies.first_uid = uids.front();
    for (auto const& group : groups) {
        if (bodies.first_settled() && SteadyClock::now() >= budget.stop_at)
            break;
        auto fetching = fetch_bodies(session, group.uids, group.part, sizes, budget, bodies);
        auto fetched = co_await std::move(fetching);
        if (fetched.is_error())
            co_return fetched.release_error();
        if (fetched.value() == FetchEnd::Stopped)
            break;
        // A body that did not come back is asked for once more; one that still does not come is
        // named in the log and passed over, so one broken mail never holds up the inbox.
        std::vector<std::uint32_t> missing;
        std::copy_if(group.uids.begin(), group.uids.end(), std::back_inserter(missing),
            [&](std::uint32_t uid) { return !bodies.received.contains(uid); });
        if (missing.empty())
            continue;
        auto again = fetch_bodies(session, missing, group.part, sizes, budget, bodies);
        auto refetched = co_await std::move(again);
        if (refetched.is_error())
            co_return refetched.release_error();
        if (refetched.value() == FetchEnd::Stopped)
            break;
        std::erase_if(missing, [&](std::uint32_t uid) { return bodies.received.contains(uid); });
        if (missing.empty())
            continue;
        auto naming = subjects_of(session, missing);
        auto named = co_await std::move(naming);
        if (named.is_error())
            co_return named.release_error();
        for (auto const uid : missing) {
            bodies.given_up.insert(uid);
            auto const& name = named->at(uid);
            mail.warnings.push_back(bodies.without_section.contains(uid)
                    ? fmt::format("the server answered the fetch of UID {} ({}) without its {}; it was left out", uid, name,
                          section_of(group.part))
                    : fmt::format("the server did not send UID {} ({}) when asked twice; it was left out", uid, name));
        }
    }

    // The cursor moves over the longest run of UIDs from the lowest that were read (or passed
    // over above); anything read beyond a gap is read again next time.
    std::size_t covered = 0;
    while (covered < uids.size() && (bodies.received.contains(uids[covered]) || bodies.given_up.contains(uids[covered])))
        ++covered;
    mail.cursor = { uid_validity, covered == 0 ? (from_cursor ? cursor->last_uid : uids.front() - 1) : uids[covered - 1] };
    mail.more = covered < uids.size() || uids.size() == most_mails_per_run ? MoreWaiting::Yes : MoreWaiting::No;
    for (auto& [uid, message] : bodies.received) {
        if (uid <= mail.cursor.last_uid)
            mail.messages.push_back(std::move(message));
    }
    co_return mail;
}

asio::awaitable<MailResult<NewMail>> read_new_mail_in_time(ImapSession& session,
    std::optional<TriageCursor> cursor, time::Instant now, std::chrono::steady_clock::duration limit, std::uint64_t budget_bytes)
{
    // The last quarter of the block is kept for the body on its way and for what follows.
    ReadingBudget const budget { budget_bytes, SteadyClock::now() + limit - limit / 4 };
    return with_imap_timeout(reading_phase, read_new_mail(session, cursor, now, budget), limit);
}

}
