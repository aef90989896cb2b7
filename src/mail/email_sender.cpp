#include "mail/email_sender.h"

#include <utility>

#include <fmt/format.h>

#include "core/deadline.h"
#include "core/json.h"
#include "data/log.h"
#include "mail/mailbox_error.h"
#include "mail/mailbox_load.h"
#include "mail/outgoing.h"
#include "mail/owed_sent_copies.h"
#include "mail/smtp_client.h"

namespace welkinor {

namespace {

// The SMTP conversation as a whole under `limit`. Past it, when the answer to the end of the
// message never comes, or when the conversation is cut short after the message began to go out,
// whether the mail went out cannot be told, and the person is told to look in the Sent folder
// before trying again.
asio::awaitable<Result<SmtpAccepted>> deliver(Runtime& runtime, MailConfig config, SmtpSettings settings,
    SmtpEnvelope envelope, std::string message, MailTlsOptions tls, std::chrono::steady_clock::duration limit)
{
    SmtpClient client(runtime, tls.extra_trust_anchors);
    std::optional<DeadlineOutcome<SmtpResult<SmtpAccepted>>> ended;
    try {
        auto sending = with_deadline(limit, client.submit(std::move(settings), std::move(envelope), std::move(message)));
        ended = co_await std::move(sending);
    } catch (...) {
        // Cut short (the send cancelled, say) once the message had begun to go out: what is left
        // to say is what a time-out there says. Before that, nothing went out, and the send's
        // caller gives the reason.
        if (!client.message_begun())
            throw;
    }
    if (!ended)
        co_return to_error(MailError::timeout(SMTP_SEND_PHASE));
    auto& sent = *ended;
    if (!sent)
        co_return to_error(MailError::timeout(SMTP_SEND_PHASE));
    if (sent->is_error()) {
        if (sent->error().leaves_delivery_unknown())
            co_return to_error(MailError::timeout(SMTP_SEND_PHASE));
        co_return server_error(mail_error_from_smtp(sent->error()), MailServerKind::Smtp, config);
    }
    co_return sent->release_value();
}

// finish_sent_email, counted as a copy in flight until it ends.
asio::awaitable<void> finish_counted(Runtime& runtime, std::shared_ptr<DataState> data, AcceptedEmail email,
    EmailSendOptions options, std::shared_ptr<void> counted)
{
    auto finishing = finish_sent_email(runtime, std::move(data), std::move(email), std::move(options));
    co_await std::move(finishing);
    counted.reset();
}

}

EmailSendOptions::EmailSendOptions(std::shared_ptr<SentCopyQueue> shared_queue)
    : queue(std::move(shared_queue))
{
}

asio::awaitable<Result<AcceptedEmail>> send_approved_email(
    Runtime& runtime, std::shared_ptr<DataState> data, Approval approval, EmailSendOptions options)
{
    auto const meta = read_email_meta(approval.meta_json);
    // The mailbox first: without one, that is what the person must fix, whatever else is missing.
    auto loading = load_mailbox(runtime, data, meta.connection_id);
    auto loaded = co_await std::move(loading);
    auto mailbox = CO_TRY(std::move(loaded));
    // A mailbox connected after the one it was written for may hold its id: nothing goes out then.
    if (!sends_from(meta, approval.created_at, identity_of(mailbox)))
        co_return Error { std::string(mailbox_removed_text) };
    if (!approval.to_addr)
        co_return Error { "this item has no recipient" };

    OutgoingEmail const email { *approval.to_addr, approval.subject.value_or(""), approval.body.value_or(""),
        meta.references, meta.in_reply_to };
    auto message_id = CO_TRY(new_message_id(mailbox.config.email));
    auto built = build_email_message(mailbox, email, message_id);
    if (built.is_error())
        co_return to_error(built.error());
    auto settings = build_smtp_transport(mailbox.config, mailbox.secret);
    if (settings.is_error())
        co_return to_error(settings.error());
    settings.value().limits = options.smtp_steps;

    auto message = built.release_value();
    SmtpEnvelope envelope { message.from.text(), { message.to.text() } };
    auto delivering = deliver(runtime, mailbox.config, settings.release_value(), std::move(envelope), message.bytes,
        options.tls, options.smtp_limit);
    auto delivered = co_await std::move(delivering);
    auto smtp = CO_TRY(std::move(delivered));
    co_return AcceptedEmail { approval.id, std::move(message_id), std::move(mailbox), std::move(message.bytes),
        std::move(smtp) };
}

asio::awaitable<void> finish_sent_email(
    Runtime& runtime, std::shared_ptr<DataState> data, AcceptedEmail email, EmailSendOptions options)
{
    auto quitting = email.smtp.quit();
    co_await std::move(quitting);
    auto const finished = options.after_finishing;
    auto filing = file_owed_copy(runtime, std::move(data), email.approval_id, std::move(email.mailbox),
        std::move(email.message_id), std::move(email.message), std::move(options));
    co_await std::move(filing);
    if (finished)
        finished(email.approval_id);
}

EmailSender::EmailSender(Runtime& runtime, std::shared_ptr<DataState> data, EmailSendOptions options)
    : m_runtime(runtime)
    , m_data(std::move(data))
    , m_options(std::move(options))
{
}

asio::awaitable<Result<SentMessage>> EmailSender::send(Approval approval)
{
    auto sending = send_approved_email(m_runtime, m_data, std::move(approval), m_options);
    auto sent = co_await std::move(sending);
    if (sent.is_error())
        co_return sent.release_error();

    auto const message_id = sent.value().message_id;
    auto owed_copy = sent.value().message;
    // Shared, because the follow-up is a copyable function; it is started once.
    auto accepted = std::make_shared<AcceptedEmail>(sent.release_value());
    auto after_recorded = [&runtime = m_runtime, data = m_data, options = m_options, accepted] {
        // Counted from before the task starts, so a quit right after the record waits for it.
        auto counted = options.in_flight ? options.in_flight->begin() : nullptr;
        spawn(runtime, "filing the sent copy",
            finish_counted(runtime, data, std::move(*accepted), options, std::move(counted)));
    };
    co_return SentMessage { message_id, std::move(after_recorded), std::move(owed_copy) };
}

}
