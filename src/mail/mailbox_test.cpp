#include "mail/mailbox_test.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/deadline.h"
#include "mail/folder_names.h"
#include "mail/imap_folders.h"
#include "mail/mailbox_error.h"
#include "mail/smtp_client.h"
#include "mail/smtp_settings.h"

namespace welkinor {

namespace {

template<typename T>
asio::awaitable<MailResult<T>> as_mail_result(asio::awaitable<ImapResult<T>> step)
{
    auto result = co_await std::move(step);
    if (result.is_error())
        co_return mail_error_from_imap(result.error());
    co_return result.release_value();
}

template<typename T>
asio::awaitable<MailResult<T>> bounded(
    std::string phase, asio::awaitable<ImapResult<T>> step, std::chrono::steady_clock::duration limit)
{
    return with_imap_timeout(std::move(phase), as_mail_result(std::move(step)), limit);
}

// Compared exactly as written: a server that spells them otherwise does not count.
bool can_move(std::vector<std::string> const& capabilities)
{
    return std::any_of(capabilities.begin(), capabilities.end(),
        [](std::string const& capability) { return capability == "MOVE" || capability == "UIDPLUS"; });
}

// EXAMINE (read-only: no flag changes), CAPABILITY and the Sent folder with the name it is shown
// by, stopping at the first failure.
asio::awaitable<MailResult<MailboxReport>> inspect(ImapSession& session, std::chrono::steady_clock::duration limit)
{
    MailboxReport report;
    auto examining = bounded("opening the inbox", session.examine("INBOX"), limit);
    auto inbox = co_await std::move(examining);
    if (inbox.is_error())
        co_return inbox.release_error();
    report.inbox_messages = inbox.value().exists;

    auto asking = bounded("reading the server's capabilities", session.capability(), limit);
    auto capabilities = co_await std::move(asking);
    if (capabilities.is_error())
        co_return capabilities.release_error();
    report.can_move = can_move(capabilities.value());

    auto finding = with_imap_timeout("listing folders", find_sent_folder(session), limit);
    auto sent = co_await std::move(finding);
    if (sent.is_error())
        co_return sent.release_error();
    report.sent_folder = sent.release_value();
    if (!report.sent_folder)
        co_return report;

    // The label only shapes what the person reads: a server that will not tell its namespaces
    // still passes the test, and its folder is shown with the prefix.
    auto naming = with_imap_timeout("listing folders", personal_namespace(session), limit);
    auto personal = co_await std::move(naming);
    auto const prefix = personal.is_error() || !personal.value() ? std::string() : personal.value()->prefix;
    report.sent_folder_label = folder_label(*report.sent_folder, prefix);
    co_return report;
}

asio::awaitable<MailResult<MailNothing>> test_smtp(Runtime& runtime, Mailbox mailbox, MailboxTestOptions options)
{
    auto settings = build_smtp_transport(mailbox.config, mailbox.secret);
    if (settings.is_error())
        co_return settings.release_error();
    // The step's own limit bounds every answer: a server slow to greet or to take the sign-in is
    // judged by it, not cut off earlier by the per-reply limit of a send. Connection attempts keep theirs.
    auto smtp_settings = settings.release_value();
    smtp_settings.limits.reply = std::nullopt;
    SmtpClient client(runtime, options.tls.extra_trust_anchors);
    auto testing = with_deadline(options.smtp_limit, client.test_connection(std::move(smtp_settings)));
    auto outcome = co_await std::move(testing);
    if (!outcome)
        co_return MailError::timeout("signing in to SMTP");
    if (outcome->is_error()) {
        auto const step = outcome->error().step;
        // Signed in, but the server would not take a NOOP: it is not a server that will send.
        if (step == SmtpStep::Noop)
            co_return MailError::unreachable("the SMTP server closed the connection");
        // Past the sign-in the server was reached and took the credentials.
        if (step == SmtpStep::Quit)
            co_return mail_error_from_smtp(outcome->error());
        co_return naming_server(mail_error_from_smtp(outcome->error()), MailServerKind::Smtp, mailbox.config);
    }
    co_return MailNothing {};
}

}

asio::awaitable<MailResult<MailboxReport>> test_mailbox(Runtime& runtime, Mailbox mailbox, MailboxTestOptions options)
{
    auto imap_options = options.imap;
    imap_options.tls = options.tls;
    auto opening = open_imap_session(runtime, mailbox, imap_options);
    auto opened = co_await std::move(opening);
    if (opened.is_error())
        co_return naming_server(opened.release_error(), MailServerKind::Imap, mailbox.config);
    auto session = opened.release_value();

    auto inspecting = inspect(*session, options.imap_step_limit);
    auto report = co_await std::move(inspecting);
    // Signed in, so signed out too, whatever happened since; a session broken at a deadline
    // closes without it. Its own failure changes nothing.
    if (!session->is_broken()) {
        auto leaving = bounded("signing out of IMAP", session->logout(), options.imap_step_limit);
        (void)co_await std::move(leaving);
    }
    session.reset();
    if (report.is_error())
        co_return report;

    auto smtp_testing = test_smtp(runtime, mailbox, options);
    auto smtp = co_await std::move(smtp_testing);
    if (smtp.is_error())
        co_return smtp.release_error();
    co_return report;
}

}
