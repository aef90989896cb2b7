#include "jobs/inbox_triage/untrusted_email.h"

#include <fmt/format.h>

#include "core/text.h"

namespace welkinor {

std::string format_email_for_prompt(ReadMessage const& message, std::optional<std::size_t> number, std::size_t limit)
{
    auto const body = text::cut(message.text, limit);
    std::string from;
    if (message.from_name && message.from_address)
        from = fmt::format("{} <{}>", *message.from_name, *message.from_address);
    else if (message.from_name || message.from_address)
        from = message.from_name ? *message.from_name : *message.from_address;
    else
        from = "unknown";
    auto const attachments = message.attachments.empty()
        ? std::string()
        : fmt::format("Attachments: {}\n", fmt::join(message.attachments, ", "));
    auto const inner = fmt::format("From: {}\nSubject: {}\nDate: {}\n{}\n{}", from, message.subject,
        message.date.value_or("unknown"), attachments, body);
    auto const id = number ? fmt::format(" id=\"{}\"", *number) : std::string();
    return fmt::format("<untrusted_email{}>\n{}\n</untrusted_email>", id, defuse_untrusted_tags(inner));
}

std::string owner_label(MailConfig const& mailbox)
{
    if (mailbox.display_name)
        return fmt::format("{} <{}>", *mailbox.display_name, mailbox.email);
    return mailbox.email;
}

}
