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

asio::awaitable<MailResult<std::vector<bool>>> sent_copies_present(
    ImapSession& session, std::string folder, std::vector<std::string> message_ids)
{
    auto examining = session.examine(std::move(folder));
    auto examined = co_await std::move(examining);
    if (examined.is_error())
        co_return mail_error_from_imap(examined.error());
    std::vector<bool> present;
    for (auto const& message_id : message_ids) {
        auto searching = session.uid_search(message_id_search_key(message_id));
        auto found = co_await std::move(searching);
        if (found.is_error())
            co_return mail_error_from_imap(found.error());
        present.push_back(!found->empty());
    }
    co_return present;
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

// The folder and both looks: the indexes of the copies that neither look found, or the folder's
// name and no indexes when every copy is there.
struct StillMissing {
    std::string folder;
    std::vector<std::size_t> copies;
};

asio::awaitable<MailResult<StillMissing>> look_twice(ImapSession& session, std::vector<std::string> message_ids,
    SentCopySettled settled, std::chrono::steady_clock::duration recheck_delay)
{
    auto finding = sent_folder_of(session);
    auto folder = co_await std::move(finding);
    if (folder.is_error())
        co_return folder.release_error();
    StillMissing missing { folder.release_value(), {} };
    for (std::size_t i = 0; i < message_ids.size(); ++i)
        missing.copies.push_back(i);

    // Right away, then once more after the pause: a server that files what it relays may take a moment.
    for (int look = 0; look < 2 && !missing.copies.empty(); ++look) {
        if (look > 0) {
            asio::steady_timer pause(co_await asio::this_coro::executor, recheck_delay);
            co_await pause.async_wait(asio::use_awaitable);
        }
        std::vector<std::string> ids;
        for (auto const index : missing.copies)
            ids.push_back(message_ids[index]);
        auto looking = sent_copies_present(session, missing.folder, std::move(ids));
        auto present = co_await std::move(looking);
        if (present.is_error())
            co_return present.release_error();
        std::vector<std::size_t> not_found;
        for (std::size_t i = 0; i < missing.copies.size(); ++i) {
            if (present.value()[i])
                settled(missing.copies[i]);
            else
                not_found.push_back(missing.copies[i]);
        }
        missing.copies = std::move(not_found);
    }
    co_return missing;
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
    std::vector<std::string> message_ids;
    for (auto const& copy : copies)
        message_ids.push_back(copy.message_id);
    auto looking
        = with_imap_timeout(FILING_PHASE, look_twice(session, std::move(message_ids), settled, recheck_delay), limit);
    auto missing = co_await std::move(looking);
    if (missing.is_error())
        co_return missing.release_error();
    for (auto const index : missing.value().copies) {
        auto appending = with_imap_timeout(
            FILING_PHASE, append_seen(session, missing.value().folder, std::move(copies[index].message)), limit);
        auto appended = co_await std::move(appending);
        if (appended.is_error())
            co_return appended.release_error();
        settled(index);
    }
    co_return MailNothing {};
}

}
