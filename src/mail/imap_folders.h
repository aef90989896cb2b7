#pragma once

// Folders on a signed-in session: the folder list, the Sent folder, making sure a folder exists,
// and the time limit of one IMAP step.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/deadline.h"
#include "mail/imap_session.h"
#include "mail/mail_error.h"

namespace welkinor {

struct FolderEntry {
    std::string name; // as the server lists it
    bool sent { false };

    bool operator==(FolderEntry const&) const = default;
};

// Fallback names of the Sent folder; the order is the priority.
inline constexpr std::array<std::string_view, 7> SENT_FOLDER_NAMES {
    "Sent", "Sent Items", "Sent Messages", "Sent Mail", "[Gmail]/Sent Mail", "INBOX.Sent", "INBOX/Sent",
};

asio::awaitable<MailResult<std::vector<FolderEntry>>> list_folders(ImapSession& session);
// The folder marked \Sent, else the first fallback name present (ASCII case ignored).
std::optional<std::string> choose_sent_folder(std::vector<FolderEntry> const& folders);
asio::awaitable<MailResult<std::optional<std::string>>> find_sent_folder(ImapSession& session);

// The first personal namespace when the server offers NAMESPACE, none otherwise: also none when
// the server refuses NAMESPACE or answers it unreadably. A server that did not announce its
// capabilities with the sign-in's answer (or since) is asked for them first.
asio::awaitable<MailResult<std::optional<ImapNamespace>>> personal_namespace(ImapSession& session);

// The parts joined by the server's hierarchy delimiter ("/" when it reports none); the folder is
// created when no listed folder has exactly that name. Returns the full name. On a server whose
// personal namespace has a prefix ("INBOX." on some servers), the name goes under that prefix,
// joined by the namespace's own delimiter: folders elsewhere cannot be created there.
asio::awaitable<MailResult<std::string>> ensure_folder(ImapSession& session, std::vector<std::string> parts);

inline constexpr std::chrono::seconds IMAP_STEP_LIMIT { 60 };

// Runs one IMAP step under a limit that starts now; past it, Timeout with `phase`. The step's
// session is then broken (its command was abandoned) and stays with the caller.
template<typename T>
asio::awaitable<MailResult<T>> with_imap_timeout(std::string phase, asio::awaitable<MailResult<T>> step,
    std::chrono::steady_clock::duration limit = IMAP_STEP_LIMIT)
{
    auto bounded = with_deadline(limit, std::move(step));
    auto outcome = co_await std::move(bounded);
    if (!outcome)
        co_return MailError::timeout(std::move(phase));
    // A command that ran past the session's own limit (which equals the step limit by default)
    // is reported under the step's phase.
    if (outcome->is_error() && outcome->error() == MailError::timeout(IMAP_COMMAND_PHASE))
        co_return MailError::timeout(std::move(phase));
    co_return std::move(*outcome);
}

}
