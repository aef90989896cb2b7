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

asio::awaitable<MailResult<bool>> sent_copy_exists(ImapSession& session, std::string folder, std::string message_id)
{
    auto examining = session.examine(std::move(folder));
    auto examined = co_await std::move(examining);
    if (examined.is_error())
        co_return mail_error_from_imap(examined.error());
    auto searching = session.uid_search(message_id_search_key(message_id));
    auto found = co_await std::move(searching);
    if (found.is_error())
        co_return mail_error_from_imap(found.error());
    co_return !found->empty();
}

asio::awaitable<MailVoid> file_sent_copy(
    ImapSession& session, std::string message_id, std::string message, std::chrono::steady_clock::duration recheck_delay)
{
    auto finding = find_sent_folder(session);
    auto sent = co_await std::move(finding);
    if (sent.is_error())
        co_return sent.release_error();
    std::string folder;
    if (sent.value()) {
        folder = std::move(*sent.value());
    } else {
        auto ensuring = ensure_folder(session, { "Sent" });
        auto ensured = co_await std::move(ensuring);
        if (ensured.is_error())
            co_return ensured.release_error();
        folder = ensured.release_value();
    }

    // Right away, then once more after the pause: a server that files what it relays may take a moment.
    for (int look = 0; look < 2; ++look) {
        if (look > 0) {
            asio::steady_timer pause(co_await asio::this_coro::executor, recheck_delay);
            co_await pause.async_wait(asio::use_awaitable);
        }
        auto looking = sent_copy_exists(session, folder, message_id);
        auto filed = co_await std::move(looking);
        if (filed.is_error())
            co_return filed.release_error();
        if (filed.value())
            co_return MailNothing {};
    }

    auto appending = session.append(std::move(folder), "(\\Seen)", std::move(message));
    auto appended = co_await std::move(appending);
    if (appended.is_error())
        co_return mail_error_from_imap(appended.error());
    co_return MailNothing {};
}

}
