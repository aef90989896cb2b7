/*
 * Sorts the personal mails of a run with the fast model in batches and writes each mail's bucket,
 * reply flag and reason back into its entry. Entries of any other category are left untouched.
 * Each batch gets one request: the shared system text, the batch's mails numbered from 1, and a
 * token limit scaled to the batch size. The answer is read with read_sort_answer and looked up per
 * mail by the same number.
 */
#include "jobs/inbox_triage/mail_sorting.h"

#include <fmt/format.h>

#include "jobs/inbox_triage/sort_answer.h"
#include "jobs/inbox_triage/untrusted_email.h"
#include "jobs/run_context.h"

namespace welkinor {

namespace asio = boost::asio;

std::string sorting_system_text(std::string_view owner, std::string_view instructions)
{
    // The doubled braces are fmt escapes that produce the literal JSON example in the prompt.
    return fmt::format(
        "You sort new email for {}.\n\n{}\n\nFor each email decide its bucket: needs_you, worth_knowing or handled, "
        "and whether it expects a written reply from the owner (true/false).\n\n{}\n\nAnswer with a JSON array only, "
        "one object per email, for example:\n[{{\"id\": 1, \"bucket\": \"needs_you\", \"reply\": true, \"reason\": "
        "\"<what this email wants, in your own words>\"}}]\nThe reason is at most 12 words and describes that email.",
        owner, instructions, untrusted_text_notice);
}

// Ten mails give 60 × 10 + 200 = 800 tokens; a last batch of three gives 380.
std::uint32_t sorting_token_limit(std::size_t mails) { return static_cast<std::uint32_t>(60 * mails + 200); }

asio::awaitable<JobOutcome<std::monostate>> ai_sort(
    RunContext& context, std::vector<TriageEntry>& entries, std::string owner)
{
    // These pointers into `entries` stay valid because the vector is not resized while sorting.
    std::vector<TriageEntry*> personal;
    for (auto& entry : entries) {
        if (entry.mail.category == MailCategory::Personal)
            personal.push_back(&entry);
    }
    auto const system = sorting_system_text(owner, context.instructions);
    // With 23 personal mails, the batches cover indexes 0–9, 10–19 and 20–22.
    for (std::size_t start = 0; start < personal.size(); start += mails_per_sorting_request) {
        auto const end = std::min(personal.size(), start + mails_per_sorting_request);
        std::string prompt;
        for (auto i = start; i < end; ++i) {
            if (i > start)
                prompt += "\n\n";
            // Numbering restarts at 1 in each batch, so the ids the model sees match those
            // sort_reason looks up below.
            prompt += format_email_for_prompt(personal[i]->message, i - start + 1, sorting_text_limit);
        }
        auto asking = run_ai_request(
            context, AiRole::Fast, system, std::move(prompt), sorting_token_limit(end - start), NoTextAnswer::IsEmpty);
        auto answer = co_await std::move(asking);
        // A failed request ends the whole sort. Batches already answered keep the results written
        // into their mails.
        if (answer.is_error())
            co_return answer.release_error();
        auto const answers = read_sort_answer(answer->response.text);
        for (auto i = start; i < end; ++i) {
            // Whatever sort_reason returns for a number is written to the mail, including when
            // that number is missing from the answer.
            auto result = sort_reason(answers, i - start + 1);
            auto& mail = personal[i]->mail;
            mail.bucket = result.bucket;
            mail.wants_reply = result.wants_reply;
            mail.reason = std::move(result.reason);
        }
    }
    co_return std::monostate {};
}

}
