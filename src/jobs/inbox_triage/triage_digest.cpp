/*
 * Turns a triage run's entries into what people see. mail_item gives each mail its stored JSON;
 * digest_text builds the bucketed digest from digest_mail_line lines and a per-category tally of
 * handled mail; digest_short_text and triage_summary give one-line counts. record_and_digest ties
 * them together: it stores all mail items and the digest item in one add_run_items call, and only
 * once that succeeds sends the digest with its short text. Bucket counts compare each mail's
 * optional bucket with a value, so a mail the model has not sorted is counted in no bucket.
 */
#include "jobs/inbox_triage/triage_digest.h"

#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "jobs/run_context.h"

namespace welkinor {

namespace {

namespace asio = boost::asio;

// An entry whose bucket is empty never equals `bucket`, so it adds to no count.
std::size_t count_bucket(std::vector<TriageEntry> const& entries, MailBucket bucket)
{
    return static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [&](TriageEntry const& entry) { return entry.mail.bucket == bucket; }));
}

// 1 gives "1 reply", 3 gives "3 replies", and 0 gives "0 replies".
std::string replies(std::size_t count) { return fmt::format("{} {}", count, count == 1 ? "reply" : "replies"); }

}

// A missing sender name is stored as JSON null rather than left out, and a mail that has no bucket
// yet is stored as needs_you.
json::Json mail_item(TriageMail const& mail)
{
    json::Json item = json::Json::object();
    item["uid"] = mail.uid;
    item["from"] = mail.from;
    item["fromName"] = mail.from_name ? json::Json(*mail.from_name) : json::Json(nullptr);
    item["subject"] = mail.subject;
    item["category"] = category_word(mail.category);
    item["bucket"] = bucket_word(mail.bucket.value_or(MailBucket::NeedsYou));
    item["reason"] = mail.reason;
    item["wantsReply"] = mail.wants_reply;
    item["drafted"] = mail.drafted;
    return item;
}

// Lines follow the order of `entries`; mail of other buckets, and mail with no bucket, adds
// nothing.
void digest_mail_line(std::vector<TriageEntry> const& entries, MailBucket bucket, std::vector<std::string>& lines)
{
    for (auto const& [message, mail] : entries) {
        if (mail.bucket != bucket)
            continue;
        // Every outside text on one line: a line break in it would forge a digest line.
        auto const flat_subject = text::one_line(mail.subject);
        // A subject that is empty once flattened and trimmed is shown as "(no subject)".
        auto const subject = text::trim(flat_subject);
        // Only personal mail shows its reason: rule_sort gives other mail its category word or the
        // fixed security reason as reason.
        bool const with_reason = mail.category == MailCategory::Personal && !mail.reason.empty();
        // The sender's name is preferred over the address; a drafted personal mail from "Ann"
        // about "Lunch" with reason "asks a time" gives "• Ann: Lunch — asks a time ✍ reply
        // drafted".
        lines.push_back(fmt::format("• {}{}: {}{}{}", mail.category == MailCategory::Security ? "🔐 " : "",
            text::one_line(mail.from_name ? *mail.from_name : mail.from),
            subject.empty() ? std::string_view("(no subject)") : subject,
            with_reason ? fmt::format(" — {}", text::one_line(mail.reason)) : std::string(),
            mail.drafted ? " ✍ reply drafted" : ""));
    }
}

// Sections come in the fixed order needs you, worth knowing, handled, each left out when its count
// is zero, so no entries give an empty string.
std::string digest_text(std::vector<TriageEntry> const& entries, std::optional<std::string> const& tidy_note)
{
    std::vector<std::string> lines;
    auto const needs = count_bucket(entries, MailBucket::NeedsYou);
    auto const worth = count_bucket(entries, MailBucket::WorthKnowing);
    auto const handled = count_bucket(entries, MailBucket::Handled);
    if (needs > 0) {
        lines.push_back(fmt::format("🔴 Needs you ({})", needs));
        digest_mail_line(entries, MailBucket::NeedsYou, lines);
    }
    if (worth > 0) {
        lines.push_back(fmt::format("🟡 Worth knowing ({})", worth));
        digest_mail_line(entries, MailBucket::WorthKnowing, lines);
    }
    // Handled mail is not listed one by one, only counted per category.
    if (handled > 0) {
        struct Group {
            MailCategory category;
            char const* one;
            char const* several;
        };
        // Security has no group, since rule_sort files security mail under WorthKnowing; personal
        // mail the model marks handled counts as "other".
        static constexpr std::array<Group, 4> groups { {
            { MailCategory::Newsletter, "newsletter", "newsletters" },
            { MailCategory::Notification, "notification", "notifications" },
            { MailCategory::Receipt, "receipt", "receipts" },
            { MailCategory::Personal, "other", "others" },
        } };
        std::vector<std::string> parts;
        for (auto const& group : groups) {
            auto const count = std::count_if(entries.begin(), entries.end(), [&](TriageEntry const& entry) {
                return entry.mail.bucket == MailBucket::Handled && entry.mail.category == group.category;
            });
            // Categories with no mail are left out: 2 newsletters and 1 receipt give "⚪ Handled
            // (3): 2 newsletters, 1 receipt".
            if (count > 0)
                parts.push_back(fmt::format("{} {}", count, count == 1 ? group.one : group.several));
        }
        // The tidy note, when given, follows in parentheses after the category tally.
        lines.push_back(fmt::format("⚪ Handled ({}): {}{}", handled, fmt::join(parts, ", "),
            tidy_note ? fmt::format(" ({})", *tidy_note) : std::string()));
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string digest_short_text(std::vector<TriageEntry> const& entries)
{
    // Only what the person still has to answer: a reply the trust rule sent, now or in an
    // earlier run, waits for nobody. Replies are counted, not mails: the two copies of one mail
    // delivered twice share their reply.
    std::set<std::int64_t> waiting_replies;
    // Two copies of one mail that both hold approval id 7, plus a mail holding 9, make the set {7,
    // 9}: "2 replies waiting for your OK".
    for (auto const& entry : entries)
        waiting_replies.insert(entry.mail.waiting_replies.begin(), entry.mail.waiting_replies.end());
    auto const waits = waiting_replies.size();
    auto const waiting = waits > 0 ? fmt::format("; {} waiting for your OK", replies(waits)) : std::string();
    // All three bucket counts are shown even when zero; only the waiting part is left out.
    return fmt::format("{} need you, {} worth knowing, {} handled{}. Open Welkinor to see them.",
        count_bucket(entries, MailBucket::NeedsYou), count_bucket(entries, MailBucket::WorthKnowing),
        count_bucket(entries, MailBucket::Handled), waiting);
}

// `proposed` is the caller's count of replies drafted in this run; 2 gives "(2 replies drafted)"
// after the needs-you count.
std::string triage_summary(std::vector<TriageEntry> const& entries, std::size_t proposed, MoreWaiting more)
{
    if (entries.empty())
        return "No new mail.";
    return fmt::format("{} new: {} need you{}, {} worth knowing, {} handled.{}", entries.size(),
        count_bucket(entries, MailBucket::NeedsYou), proposed > 0 ? fmt::format(" ({} drafted)", replies(proposed)) : "",
        count_bucket(entries, MailBucket::WorthKnowing), count_bucket(entries, MailBucket::Handled),
        more == MoreWaiting::Yes ? " More is waiting for the next run." : "");
}

asio::awaitable<JobOutcome<std::monostate>> record_and_digest(
    RunContext& context, std::vector<TriageEntry> const& entries, std::optional<std::string> tidy_note)
{
    // A run without mail stores no items and sends no digest.
    if (entries.empty())
        co_return std::monostate {};
    // The mail items, then the digest item, stored together.
    std::vector<RunItem> items;
    // One extra slot for the digest item that follows the mail items.
    items.reserve(entries.size() + 1);
    for (auto const& [message, mail] : entries)
        items.push_back(RunItem { "mail", message.message_id, mail_item(mail) });
    auto text = digest_text(entries, tidy_note);
    // The digest item belongs to no message, so it has no message id.
    items.push_back(RunItem { "digest", std::nullopt, json::Json { { "text", text } } });
    // On a failed store the coroutine returns here, so no digest is sent for items that were not
    // kept.
    CO_TRY(add_run_items(context, items));
    // `text` is already copied into the digest item before it is moved here, so the stored and the
    // sent digest are the same text.
    auto sending = send_digest(context, std::string(digest_title), std::move(text), digest_short_text(entries));
    auto const channels = co_await std::move(sending);
    // The digest is logged only when at least one channel was reached; an empty channel list is
    // not treated as a failure.
    if (!channels.empty())
        run_log(context, LogLevel::Info, fmt::format("digest sent to {}", fmt::join(channels, " and ")));
    co_return std::monostate {};
}

}
