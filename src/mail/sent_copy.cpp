#include "mail/sent_copy.h"

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "mail/imap_connect.h"
#include "mail/imap_folders.h"

namespace welkinor {

std::string message_id_search_key(std::string_view message_id)
{
    std::string id;
    for (char const c : message_id) {
        if (c != '"' && c != '\\' && c != '\r' && c != '\n')
            id += c;
    }
    return fmt::format("HEADER Message-ID \"{}\"", id);
}

namespace {

// The Sent folder as the server lists it, made as "Sent" when there is none.
asio::awaitable<MailResult<std::string>> sent_folder_of(ImapSession& session)
{
    auto finding = find_sent_folder(session);
    auto sent = co_await std::move(finding);
    if (sent.is_error())
        co_return sent.release_error();
    if (sent.value())
        co_return std::move(*sent.value());
    auto ensuring = ensure_folder(session, { "Sent" });
    co_return co_await std::move(ensuring);
}

asio::awaitable<MailVoid> examine(ImapSession& session, std::string folder)
{
    auto examining = session.examine(std::move(folder));
    auto examined = co_await std::move(examining);
    if (examined.is_error())
        co_return mail_error_from_imap(examined.error());
    co_return MailNothing {};
}

// Whether the selected folder holds a message with this Message-ID.
asio::awaitable<MailResult<bool>> holds(ImapSession& session, std::string message_id)
{
    auto searching = session.uid_search(message_id_search_key(message_id));
    auto found = co_await std::move(searching);
    if (found.is_error())
        co_return mail_error_from_imap(found.error());
    co_return !found->empty();
}

// One look for the copies at `missing`: the folder selected anew, so that a second look sees what
// the server has filed since the first, then one search per copy. The copies found are settled;
// the indexes of the rest are returned.
asio::awaitable<MailResult<std::vector<std::size_t>>> look(ImapSession& session, std::string const& folder,
    std::vector<SentCopyToFile> const& copies, std::vector<std::size_t> const& missing, SentCopySettled const& settled,
    std::chrono::steady_clock::duration limit)
{
    auto examining = with_imap_timeout(LOOKING_PHASE, examine(session, folder), limit);
    auto examined = co_await std::move(examining);
    CO_TRY(std::move(examined));
    std::vector<std::size_t> not_found;
    for (auto const index : missing) {
        auto searching = with_imap_timeout(LOOKING_PHASE, holds(session, copies[index].message_id), limit);
        auto found = co_await std::move(searching);
        if (CO_TRY(std::move(found)))
            settled(index);
        else
            not_found.push_back(index);
    }
    co_return not_found;
}

asio::awaitable<MailVoid> append_seen(ImapSession& session, std::string folder, std::string message)
{
    auto appending = session.append(std::move(folder), "(\\Seen)", std::move(message));
    auto appended = co_await std::move(appending);
    if (appended.is_error())
        co_return mail_error_from_imap(appended.error());
    co_return MailNothing {};
}

}

asio::awaitable<MailVoid> file_sent_copies(ImapSession& session, std::vector<SentCopyToFile> copies,
    SentCopySettled settled, std::chrono::steady_clock::duration recheck_delay, std::chrono::steady_clock::duration limit)
{
    auto finding = with_imap_timeout(SENT_FOLDER_PHASE, sent_folder_of(session), limit);
    auto found = co_await std::move(finding);
    auto const folder = CO_TRY(std::move(found));
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < copies.size(); ++i)
        missing.push_back(i);

    // Right away, then once more after the pause: a server that files what it relays may take a moment.
    for (int look_number = 0; look_number < 2 && !missing.empty(); ++look_number) {
        if (look_number > 0) {
            asio::steady_timer pause(co_await asio::this_coro::executor, recheck_delay);
            co_await pause.async_wait(asio::use_awaitable);
        }
        auto looking = look(session, folder, copies, missing, settled, limit);
        auto looked = co_await std::move(looking);
        missing = CO_TRY(std::move(looked));
    }
    for (auto const index : missing) {
        auto appending = with_imap_timeout(FILING_PHASE, append_seen(session, folder, std::move(copies[index].message)), limit);
        auto appended = co_await std::move(appending);
        CO_TRY(std::move(appended));
        settled(index);
    }
    co_return MailNothing {};
}

}
