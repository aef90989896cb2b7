#pragma once

// The Sent copy a send still owes. It is recorded with the send (the message's bytes in the
// send's row) and cleared once the copy is found in the Sent folder or filed there; a copy a
// stop cut off is filed at the next start, after the same look for a copy the server filed
// itself, so it is never filed twice.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "core/runtime.h"
#include "data/data_state.h"
#include "mail/email_sender.h"
#include "mail/mail_config.h"

namespace welkinor {

// Files the copy of what approval `approval_id` sent as `message_id` unless the Sent folder has
// it, and clears the owed mark. The copy joins the mailbox's queue (`options.queue`): it is filed
// by the mailbox's one filing session, with the other copies that gathered meanwhile, and this
// returns once that session has signed out. A failure leaves one warn row and keeps the mark, so
// the next start tries again. When the mailbox has been removed by the time its session would
// sign in, the copy can never be filed: its mark is cleared with a warn row, and nothing signs in.
asio::awaitable<void> file_owed_copy(Runtime& runtime, std::shared_ptr<DataState> data, std::int64_t approval_id,
    Mailbox mailbox, std::string message_id, std::string message, EmailSendOptions options);

// At start: the copies still owed from before, mailbox by mailbox, each from the mailbox it was
// sent from, in the mailbox's queue: one session, one pause between the looks, and one APPEND for
// each copy the Sent folder lacks. A copy whose mailbox was removed since (its id gone, or taken by a mailbox
// connected after the send, also while the copies before it were being filed) can never be
// filed: its mark is cleared with a warn row.
asio::awaitable<void> file_copies_owed_from_before(
    Runtime& runtime, std::shared_ptr<DataState> data, EmailSendOptions options);

// Starts file_copies_owed_from_before as a task, counted in `options.in_flight` from now on.
void start_filing_copies_owed_from_before(Runtime& runtime, std::shared_ptr<DataState> data, EmailSendOptions options);

}
