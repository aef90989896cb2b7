#include "jobs/inbox_triage/reading_block.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "mail/imap_connect.h"
#include "mail/imap_folders.h"

namespace welkinor {

namespace {

namespace asio = boost::asio;

std::string uid_list(std::vector<std::uint32_t> const& uids)
{
    return fmt::format("{}", fmt::join(uids, ","));
}

struct Fetched {
    std::vector<FetchedMessage> messages;
    std::vector<std::string> warnings;
};

// One body group: every answer with its UID and the section becomes a message; the others are
// noted, never dropped in silence.
asio::awaitable<MailResult<MailNothing>> fetch_group(ImapSession& session, std::vector<std::uint32_t> const& uids,
    FetchedPart part, std::map<std::uint32_t, std::uint32_t> const& sizes, Fetched& into)
{
    if (uids.empty())
        co_return MailNothing {};
    bool const whole = part == FetchedPart::Whole;
    auto fetching = session.uid_fetch(uid_list(uids), whole ? "(UID BODY.PEEK[])" : "(UID BODY.PEEK[HEADER])");
    auto answers = co_await std::move(fetching);
    if (answers.is_error())
        co_return mail_error_from_imap(answers.error());
    char const* const section = whole ? "BODY[]" : "BODY[HEADER]";
    for (auto& answer : answers.value()) {
        if (!answer.uid) {
            into.warnings.push_back(
                fmt::format("the server answered the fetch of message {} without its UID; it was left out", answer.sequence));
            continue;
        }
        auto const* bytes = answer.section(section);
        if (!bytes) {
            into.warnings.push_back(
                fmt::format("the server answered the fetch of UID {} without its {}; it was left out", *answer.uid, section));
            continue;
        }
        auto const size = sizes.find(*answer.uid);
        into.messages.push_back(FetchedMessage { *answer.uid, *bytes, size == sizes.end() ? 0 : size->second, part });
    }
    co_return MailNothing {};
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
    ImapSession& session, std::optional<TriageCursor> cursor, time::Instant now)
{
    auto examining = session.examine("INBOX");
    auto status = co_await std::move(examining);
    if (status.is_error())
        co_return mail_error_from_imap(status.error());
    auto const uid_validity = status->uid_validity.value_or(0);

    // A cursor of another UIDVALIDITY names other messages: read the first-run window instead.
    bool const from_cursor = cursor && cursor->uid_validity == uid_validity;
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
    if (uids.size() > most_mails_per_run)
        uids.resize(most_mails_per_run);

    NewMail mail;
    if (uids.empty()) {
        auto const next = status->uid_next.value_or(0);
        mail.cursor = { uid_validity, from_cursor ? cursor->last_uid : (next == 0 ? 0 : next - 1) };
        co_return mail;
    }
    mail.cursor = { uid_validity, uids.back() };

    auto sizing = session.uid_fetch(uid_list(uids), "(UID RFC822.SIZE)");
    auto size_answers = co_await std::move(sizing);
    if (size_answers.is_error())
        co_return mail_error_from_imap(size_answers.error());
    std::map<std::uint32_t, std::uint32_t> sizes;
    for (auto const& answer : size_answers.value()) {
        if (answer.uid)
            sizes.insert_or_assign(*answer.uid, answer.size.value_or(0));
    }
    std::vector<std::uint32_t> whole;
    std::vector<std::uint32_t> large;
    for (auto const uid : uids) {
        auto const size = sizes.find(uid);
        (size != sizes.end() && size->second > whole_fetch_limit ? large : whole).push_back(uid);
    }

    Fetched fetched;
    auto const whole_done = co_await fetch_group(session, whole, FetchedPart::Whole, sizes, fetched);
    if (whole_done.is_error())
        co_return whole_done.error();
    auto const large_done = co_await fetch_group(session, large, FetchedPart::HeaderOnly, sizes, fetched);
    if (large_done.is_error())
        co_return large_done.error();
    std::stable_sort(fetched.messages.begin(), fetched.messages.end(),
        [](FetchedMessage const& a, FetchedMessage const& b) { return a.uid < b.uid; });
    mail.messages = std::move(fetched.messages);
    mail.warnings = std::move(fetched.warnings);
    co_return mail;
}

asio::awaitable<MailResult<NewMail>> read_new_mail_in_time(ImapSession& session,
    std::optional<TriageCursor> cursor, time::Instant now, std::chrono::steady_clock::duration limit)
{
    return with_imap_timeout(reading_phase, read_new_mail(session, cursor, now), limit);
}

}
