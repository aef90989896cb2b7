#pragma once

// Filing the copy of a sent message in the mailbox's Sent folder. Many servers file what they
// relay on their own; the only way to know is to look for the message's Message-ID, once right
// after the send and once a little later, and to append our copy only when neither look finds it.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mail/imap_session.h"
#include "mail/mail_error.h"

namespace welkinor {

// The pause between the two looks for a copy the server filed itself.
inline constexpr std::chrono::seconds SENT_COPY_RECHECK_DELAY { 3 };

// `HEADER Message-ID "<id>"` for UID SEARCH. Quotes, backslashes and line breaks are dropped from
// the id, so nothing in it can end the quoted string or the command.
std::string message_id_search_key(std::string_view message_id);

// Whether `folder` holds a message with this Message-ID. Selects the folder read-only every time,
// so a second call sees what the server has filed since the first.
asio::awaitable<MailResult<bool>> sent_copy_exists(ImapSession& session, std::string folder, std::string message_id);

// Finds the Sent folder (creating "Sent" when the server has none), then appends `message` with
// \Seen unless a copy with `message_id` is there now or after `recheck_delay`. Any failure ends
// the filing; nothing is retried.
asio::awaitable<MailVoid> file_sent_copy(ImapSession& session, std::string message_id, std::string message,
    std::chrono::steady_clock::duration recheck_delay = SENT_COPY_RECHECK_DELAY);

}
