#pragma once

// Filing the copy of a sent message in the mailbox's Sent folder. Many servers file what they
// relay on their own; the only way to know is to look for the message's Message-ID, once right
// after the send and once a little later, and to append our copy only when neither look finds it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/imap_folders.h"
#include "mail/imap_session.h"
#include "mail/mail_error.h"

namespace welkinor {

// What a time-out while filing names: each step has its own limit, so the person learns which
// one the server did not answer.
inline constexpr char const* SENT_FOLDER_PHASE = "finding the Sent folder";
inline constexpr char const* LOOKING_PHASE = "looking for the sent copy";
inline constexpr char const* FILING_PHASE = "filing the sent copy";

// The pause between the two looks for a copy the server filed itself.
inline constexpr std::chrono::seconds SENT_COPY_RECHECK_DELAY { 3 };

// `HEADER Message-ID "<id>"` for UID SEARCH. Quotes, backslashes and line breaks are dropped from
// the id, so nothing in it can end the quoted string or the command.
std::string message_id_search_key(std::string_view message_id);

// A message whose copy belongs in the Sent folder.
struct SentCopyToFile {
    std::string message_id;
    std::string message;
};

// Told the index of a copy (in the order given) as soon as it is found in the Sent folder or
// appended there.
using SentCopySettled = std::function<void(std::size_t)>;

// Files the copies of messages sent from one mailbox on one session: finds the Sent folder
// (creating "Sent" when the server has none), looks for each copy by its Message-ID, and after
// one pause of `recheck_delay` looks again for those not found; each copy neither look found is
// appended with \Seen. Every step runs under a `limit` of its own (finding the folder, selecting
// it for a look, each search, each APPEND), so a backlog of any size is filed as long as the
// server answers each command in time. Any failure ends the filing, with the copies settled
// before it staying settled; nothing is retried.
asio::awaitable<MailVoid> file_sent_copies(ImapSession& session, std::vector<SentCopyToFile> copies,
    SentCopySettled settled, std::chrono::steady_clock::duration recheck_delay = SENT_COPY_RECHECK_DELAY,
    std::chrono::steady_clock::duration limit = IMAP_STEP_LIMIT);

}
