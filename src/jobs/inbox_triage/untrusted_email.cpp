/*
 * Builds the text a model sees for one mail. format_email_for_prompt bounds the sender, subject
 * and attachment names, cuts the body to the caller's limit, runs defuse_untrusted_tags over all
 * of that and wraps it in an untrusted_email block with an optional id. owner_label names the
 * mailbox's owner.
 */
#include "jobs/inbox_triage/untrusted_email.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"

namespace welkinor {

std::string prompt_attachments(std::vector<std::string> const& names)
{
    if (names.empty())
        return {};
    std::vector<std::string_view> shown;
    // With 25 attachments the first 20 names are shown, each cut to 100, followed by " and 5
    // more".
    auto const count = std::min(names.size(), prompt_attachment_limit);
    shown.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        shown.push_back(text::cut(names[i], prompt_attachment_name_limit));
    auto const more
        = names.size() > count ? fmt::format(" and {} more", names.size() - count) : std::string();
    return fmt::format("Attachments: {}{}\n", fmt::join(shown, ", "), more);
}

std::string format_email_for_prompt(ReadMessage const& message, std::optional<std::size_t> number, std::size_t limit)
{
    // Only the body is cut to `limit`; the header lines have bounds of their own, so one mail
    // cannot make a prompt that a provider refuses.
    auto const body = text::cut(message.text, limit);
    auto const name = message.from_name ? std::optional(text::cut(*message.from_name, prompt_header_limit)) : std::nullopt;
    auto const address
        = message.from_address ? std::optional(text::cut(*message.from_address, prompt_header_limit)) : std::nullopt;
    std::string from;
    // Name and address give "Name <address>", one of them stands alone, and neither gives
    // "unknown".
    if (name && address)
        from = fmt::format("{} <{}>", *name, *address);
    else if (name || address)
        from = std::string(name ? *name : *address);
    else
        from = "unknown";
    // The attachment line ends in its own line break, so a blank line always parts the header
    // lines from the body.
    auto const inner = fmt::format("From: {}\nSubject: {}\nDate: {}\n{}\n{}", from,
        text::cut(message.subject, prompt_header_limit), message.date.value_or("unknown"),
        prompt_attachments(message.attachments), body);
    auto const id = number ? fmt::format(" id=\"{}\"", *number) : std::string();
    // Defusing runs on the inner text only, then the real tags are added around it, so only the
    // wrapper can open or close the block.
    return fmt::format("<untrusted_email{}>\n{}\n</untrusted_email>", id, defuse_untrusted_tags(inner));
}

std::string owner_label(MailConfig const& mailbox)
{
    // The display name and address are used whole, without the prompt header bounds.
    if (mailbox.display_name)
        return fmt::format("{} <{}>", *mailbox.display_name, mailbox.email);
    return mailbox.email;
}

}
