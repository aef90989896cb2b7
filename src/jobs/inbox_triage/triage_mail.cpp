/*
 * Maps the category and bucket enums to the words stored in items, and rule_sort pre-sorts a
 * parsed message before any model sees it. rule_sort tests security wording first, then automated
 * signals (list or bulk headers, unsubscribe wording, a no-reply sender), and the first test that
 * matches decides. Mail that matches none keeps the Personal category, no bucket and
 * AutomatedBy::Nothing, which is what leaves it for the model to sort.
 */
#include "jobs/inbox_triage/triage_mail.h"

#include <fmt/format.h>

#include "core/text.h"
#include "mail/mail_rules.h"

namespace welkinor {

// Personal, and any value outside the listed ones, falls through to "personal".
std::string_view category_word(MailCategory category)
{
    switch (category) {
    case MailCategory::Security:
        return "security";
    case MailCategory::Receipt:
        return "receipt";
    case MailCategory::Newsletter:
        return "newsletter";
    case MailCategory::Notification:
        return "notification";
    case MailCategory::Personal:
        break;
    }
    return "personal";
}

// Handled, and any value outside the listed ones, falls through to "handled".
std::string_view bucket_word(MailBucket bucket)
{
    switch (bucket) {
    case MailBucket::NeedsYou:
        return "needs_you";
    case MailBucket::WorthKnowing:
        return "worth_knowing";
    case MailBucket::Handled:
        break;
    }
    return "handled";
}

TriageMail rule_sort(ReadMessage const& message)
{
    TriageMail mail;
    mail.uid = message.uid;
    mail.from = message.from_address.value_or("");
    // Shown on one line everywhere (items, digest lines): a line break a sender put into an
    // encoded subject or name cannot start a digest line of its own.
    if (message.from_name)
        mail.from_name = text::one_line(*message.from_name);
    mail.subject = text::one_line(message.subject);

    // The body head is preferred and the full text used only when it is empty; either is cut to
    // rule_text_limit (1500) after the subject line.
    auto const& head = message.body_head.empty() ? message.text : message.body_head;
    auto const rule_text = fmt::format("{}\n{}", message.subject, text::cut(head, rule_text_limit));
    // Tested before the automated signals, so a security alert from a no-reply sender with list
    // headers still lands in WorthKnowing, not Handled.
    if (security_mail_regex().is_match(rule_text)) {
        mail.category = MailCategory::Security;
        mail.bucket = MailBucket::WorthKnowing;
        mail.reason = security_reason;
        return mail;
    }
    // Compared in lower case, so "Bulk" or "LIST" match too.
    auto const precedence = text::ascii_lower(message.precedence.value_or(""));
    bool const by_headers = message.list_unsubscribe || precedence == "bulk" || precedence == "list" || message.list_id
        || message.auto_submitted;
    bool const by_wording = message.unsubscribe_in_text;
    bool const by_sender = noreply_sender_regex().is_match(mail.from);
    if (!by_headers && !by_wording && !by_sender)
        return mail;

    // Receipt wording wins over every signal; otherwise list headers or wording make a newsletter,
    // and a no-reply sender alone makes a notification.
    if (receipt_regex().is_match(rule_text))
        mail.category = MailCategory::Receipt;
    else if (by_headers || by_wording)
        mail.category = MailCategory::Newsletter;
    else
        mail.category = MailCategory::Notification;
    mail.bucket = MailBucket::Handled;
    mail.reason = category_word(mail.category);
    // WordingOnly only when neither the headers nor the sender matched, i.e. the unsubscribe
    // wording was the sole signal.
    mail.automated_by = by_headers || by_sender ? AutomatedBy::HeadersOrSender : AutomatedBy::WordingOnly;
    return mail;
}

}
