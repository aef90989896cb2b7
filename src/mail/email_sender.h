#pragma once

// Sending an approved email: by SMTP from the mailbox recorded with the approval, then a copy in
// that mailbox's Sent folder unless the server filed one itself.
//
// Everything that can fail before mail leaves (mailbox, recipient, message, SMTP settings) is done
// first. Once the server has accepted the message the send has happened, and the send answers at
// once so it can be recorded: the QUIT and the filing of the copy come after the record, in a task
// of their own, and a failure to file the copy is only logged, never reported as a failed send.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "approvals/approval.h"
#include "approvals/approval_sender.h"
#include "core/result.h"
#include "core/runtime.h"
#include "data/data_state.h"
#include "mail/email_meta.h"
#include "mail/imap_connect.h"
#include "mail/imap_folders.h"
#include "mail/mail_config.h"
#include "mail/mail_stream.h"
#include "mail/sent_copies_in_flight.h"
#include "mail/sent_copy.h"
#include "mail/sent_copy_queue.h"
#include "mail/smtp_client.h"

namespace welkinor {

inline constexpr char const* SMTP_SEND_PHASE = "sending (check your Sent folder before trying again)";

// The limits of one send, and the queue its Sent copy waits in. The limits' defaults are the
// product's; the queue has none.
struct EmailSendOptions {
    // A mailbox's copies are filed by one session at a time only while every sender and the
    // filing at start share one queue. A queue of the options' own would quietly give each place
    // that builds them a session of its own, so whoever builds them hands over the program's.
    explicit EmailSendOptions(std::shared_ptr<SentCopyQueue> shared_queue);

    // Extra trust anchors for both servers; test binaries and the test host only.
    MailTlsOptions tls;
    // IMAP connect and sign-in limits; its TLS options are replaced by `tls`.
    ImapConnectOptions imap;
    // The whole SMTP conversation, from the connection to the accepted data. Once the message
    // is written, only this limit bounds the wait for the server's answer.
    std::chrono::steady_clock::duration smtp_limit = std::chrono::seconds(90);
    // Each SMTP connection attempt and each answer before the end of the message.
    SmtpLimits smtp_steps;
    // Each step of filing a copy: finding the Sent folder, each look's selection of it, each
    // search and each APPEND.
    std::chrono::steady_clock::duration filing_limit = IMAP_STEP_LIMIT;
    std::chrono::steady_clock::duration recheck_delay = SENT_COPY_RECHECK_DELAY;
    // A server that never answers LOGOUT must not hold back a send that has already happened.
    std::chrono::steady_clock::duration logout_limit = std::chrono::seconds(10);
    // Told the approval's id when the work after a send (QUIT, filing) has ended, whatever its
    // outcome: that work runs on its own, and tests wait for it here.
    std::function<void(std::int64_t)> after_finishing;
    // Where the copies being filed are counted, so that quit can wait for them; none counts nothing.
    std::shared_ptr<SentCopiesInFlight> in_flight;
    // The copies waiting for their mailbox's filing session, shared by every copy of these
    // options, so a sender's copies and those filed at start never hold two sessions on one mailbox.
    std::shared_ptr<SentCopyQueue> queue;
};

// A message the SMTP server has accepted, with what finishing the send needs.
struct AcceptedEmail {
    std::int64_t approval_id { 0 };
    // The Message-ID the mail went out with, angle brackets included.
    std::string message_id;
    Mailbox mailbox;
    // The bytes that were sent, for the Sent copy.
    std::string message;
    // The SMTP conversation, still open for its QUIT.
    SmtpAccepted smtp;
};

// Up to the server's acceptance of the message; the failure is the text the person sees. When
// the answer to the end of the message never comes, whether the mail went out cannot be told,
// and the text asks the person to look in the Sent folder before trying again.
asio::awaitable<Result<AcceptedEmail>> send_approved_email(
    Runtime& runtime, std::shared_ptr<DataState> data, Approval approval, EmailSendOptions options);

// After the send is recorded: QUIT, then the copy filed in the Sent folder unless the server
// filed one itself, and the copy's owed mark cleared. The copy waits in its mailbox's queue, so
// that many sends at once share the mailbox's one filing session; this ends once it is dealt
// with. A failure to file it leaves one warn row and the mark, for the next start.
asio::awaitable<void> finish_sent_email(
    Runtime& runtime, std::shared_ptr<DataState> data, AcceptedEmail email, EmailSendOptions options);

// The sender of approvals of kind "email": answers with the Message-ID and the copy it owes once
// the server has the mail, and starts finish_sent_email as its own task once the send is recorded.
class EmailSender final : public ApprovalSender {
public:
    EmailSender(Runtime& runtime, std::shared_ptr<DataState> data, EmailSendOptions options);

    asio::awaitable<Result<SentMessage>> send(Approval approval) override;

private:
    Runtime& m_runtime;
    std::shared_ptr<DataState> m_data;
    EmailSendOptions m_options;
};

}
