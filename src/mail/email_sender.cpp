#include "mail/email_sender.h"

#include <utility>

#include <fmt/format.h>

#include "core/deadline.h"
#include "core/json.h"
#include "data/log.h"
#include "mail/mailbox_load.h"
#include "mail/outgoing.h"
#include "mail/smtp_client.h"

namespace welkinor {

namespace {

Result<void> read_references(json::Record const& member, std::vector<std::string>& out)
{
    auto const elements = TRY(member.elements());
    for (auto const& element : elements)
        out.push_back(TRY(element.as<std::string>()));
    return ok();
}

// The SMTP conversation as a whole under `limit`. Past it, when the answer to the end of the
// message never comes, or when the conversation is cut short after the message began to go out,
// whether the mail went out cannot be told, and the person is told to look in the Sent folder
// before trying again.
asio::awaitable<Result<SmtpAccepted>> deliver(Runtime& runtime, SmtpSettings settings, SmtpEnvelope envelope,
    std::string message, MailTlsOptions tls, std::chrono::steady_clock::duration limit)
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
        co_return to_error(sent->error());
    }
    co_return sent->release_value();
}

// Files the copy and signs out; a failure only leaves a warn row.
asio::awaitable<void> file_copy_of_sent(Runtime& runtime, std::shared_ptr<DataState> data, std::int64_t approval_id,
    Mailbox mailbox, std::string message_id, std::string message, EmailSendOptions options)
{
    auto imap = options.imap;
    imap.tls = options.tls;
    auto opening = open_imap_session(runtime, std::move(mailbox), imap);
    auto opened = co_await std::move(opening);

    std::optional<MailError> failure;
    if (opened.is_error()) {
        failure = opened.error();
    } else {
        auto& session = *opened.value();
        auto filing = with_imap_timeout(FILING_PHASE,
            file_sent_copy(session, std::move(message_id), std::move(message), options.recheck_delay),
            options.filing_limit);
        auto filed = co_await std::move(filing);
        if (filed.is_error())
            failure = filed.error();
        // Outside the filing limit, but bounded: its outcome changes nothing.
        auto logging_out = with_deadline(options.logout_limit, session.logout());
        (void)co_await std::move(logging_out);
    }

    if (failure) {
        auto const text
            = fmt::format("#{}: sent, but no copy was put in Sent: {}", approval_id, mail_error_display(*failure));
        data->db.with([&](Database& db) { (void)write_log(db, LogLevel::Warn, "mail", text); });
    }
}

}

EmailMeta read_email_meta(std::string_view meta_json)
{
    auto document = json::parse_record(meta_json);
    if (document.is_error())
        return {};
    // Absent and null mean the same for the id and the reply-to; a null list is a fault.
    auto const& root = document.value().root();
    if (root.is_object()) {
        auto const references = root.find("references");
        if (references != root.end() && references->is_null())
            return {};
    }
    EmailMeta meta;
    auto record = document.value().record();
    record.optional("connectionId", meta.connection_id)
        .optional("inReplyTo", meta.in_reply_to)
        .custom(
            "references", [&meta](json::Record const& member) { return read_references(member, meta.references); },
            json::Presence::Optional);
    if (record.read("struct EmailMeta").is_error())
        return {};
    return meta;
}

asio::awaitable<Result<AcceptedEmail>> send_approved_email(
    Runtime& runtime, std::shared_ptr<DataState> data, Approval approval, EmailSendOptions options)
{
    auto const meta = read_email_meta(approval.meta_json);
    // The mailbox first: without one, that is what the person must fix, whatever else is missing.
    auto loading = load_mailbox(runtime, data, meta.connection_id);
    auto loaded = co_await std::move(loading);
    auto mailbox = CO_TRY(std::move(loaded));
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
    auto delivering = deliver(runtime, settings.release_value(), std::move(envelope), message.bytes, options.tls,
        options.smtp_limit);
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
    auto filing = file_copy_of_sent(runtime, std::move(data), email.approval_id, std::move(email.mailbox),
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
    // Shared, because the follow-up is a copyable function; it is started once.
    auto accepted = std::make_shared<AcceptedEmail>(sent.release_value());
    auto after_recorded = [&runtime = m_runtime, data = m_data, options = m_options, accepted] {
        spawn(runtime, "filing the sent copy",
            finish_sent_email(runtime, data, std::move(*accepted), options));
    };
    co_return SentMessage { message_id, std::move(after_recorded) };
}

}
