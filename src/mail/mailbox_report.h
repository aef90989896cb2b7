#pragma once

// What a successful mailbox test found, and the replies that carry it to the page.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace welkinor {

struct MailboxReport {
    // INBOX's EXISTS count when it was examined.
    std::uint32_t inbox_messages { 0 };
    // In the server's spelling; none when no folder counts as the Sent folder.
    std::optional<std::string> sent_folder;
    // The server offers MOVE or UIDPLUS.
    bool can_move { false };
    // The Sent folder as the person reads it: decoded, without the personal namespace's prefix.
    std::optional<std::string> sent_folder_label;

    bool operator==(MailboxReport const&) const = default;
};

// {"inboxMessages","sentFolder","sentFolderLabel","canMove"}; both folder keys are null when none
// was found.
json::OrderedJson mailbox_report_json(MailboxReport const& report);
// Whether an add made a new connection or signed an address already connected in again.
enum class MailboxAdded {
    New,
    // The new password or sign-in was stored under the connection's own id: what was written for
    // the mailbox still goes out from it.
    Again,
};

// The reply of adding a mailbox: {"id","report"}, with "reconnected": true after a sign-in again.
json::OrderedJson mail_add_result_json(std::int64_t id, MailboxReport const& report, MailboxAdded added = MailboxAdded::New);

}
