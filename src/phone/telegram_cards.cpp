/*
 * Composes the texts and button markup the Telegram channel sends. Each text is measured in UTF-16
 * units against telegram_message_limit and cut with a marker when too long, with fit_message as
 * the shared last resort. send_approval_card sends card_text with card_buttons through
 * telegram_send_message and returns the chat and message reference the approval queue keeps.
 */
#include "phone/telegram_cards.h"

#include <fmt/format.h>

#include "core/text.h"
#include "phone/telegram_api.h"

namespace welkinor {

namespace {

// `text` whole when Telegram takes it; else its longest prefix that leaves room for `marker`,
// then the marker.
std::string fit_message(std::string_view text, std::string_view marker)
{
    if (text::utf16_length(text) <= telegram_message_limit)
        return std::string(text);
    // For example, with digest_cut_marker ("\n…", 2 units), the first 4094 units are kept and the
    // marker brings the total to exactly 4096.
    auto kept = std::string(text::cut_utf16(text, telegram_message_limit - text::utf16_length(marker)));
    kept += marker;
    return kept;
}

}

std::string card_text(Approval const& approval, std::string_view job_name)
{
    auto head = fmt::format("📋 {} · #{}\n", job_name, approval.id);
    // One line each: a line break in a stored subject must not add lines of its own to the card.
    if (approval.to_addr)
        head += fmt::format("To: {}\n", text::one_line(*approval.to_addr));
    if (approval.subject)
        head += fmt::format("Subject: {}\n", text::one_line(*approval.subject));
    if (approval.error)
        head += fmt::format("⚠ Last attempt failed: {}\n", *approval.error);
    head += "\n";
    std::string_view const body = approval.body ? std::string_view(*approval.body) : std::string_view();
    // text::cut counts characters, so the body stops at 3500 of them; the marker is added only
    // when something was actually cut.
    auto const kept = text::cut(body, card_body_limit);
    auto card = head + std::string(kept);
    if (kept.size() < body.size())
        card += card_cut_marker;
    // The character cut does not bound UTF-16 length: 3500 emoji take 7000 units, so this check
    // can still fail.
    if (text::utf16_length(card) <= telegram_message_limit)
        return card;
    // Long characters or a long head: cut the whole to fit, with the one marker.
    return fit_message(head + std::string(body), card_cut_marker);
}

json::Json card_buttons(std::int64_t approval_id)
{
    auto button = [](std::string_view text, std::string data) {
        json::Json out = json::Json::object();
        out["text"] = text;
        out["callback_data"] = std::move(data);
        return out;
    };
    json::Json row = json::Json::array({ button("✅ Approve", fmt::format("a:{}", approval_id)),
        button("✏️ Edit", fmt::format("e:{}", approval_id)), button("⏭ Skip", fmt::format("s:{}", approval_id)) });
    json::Json markup = json::Json::object();
    markup["inline_keyboard"] = json::Json::array({ std::move(row) });
    return markup;
}

std::optional<std::string> card_outcome_text(Approval const& approval)
{
    std::string label;
    // Checked in this order: sent and rejected first, then a withdrawal reason, which wins over
    // expired.
    if (approval.status == approval_sent)
        label = "✅ Sent";
    else if (approval.status == approval_rejected)
        label = "⏭ Skipped";
    else if (auto const reason = withdrawn_reason(approval))
        label = fmt::format("⌛ Withdrawn: {}", *reason);
    else if (approval.status == approval_expired)
        label = "⌛ Expired after 7 days";
    else
        return std::nullopt;
    // The subject, else the recipient, else nothing after the number.
    auto const& what = approval.subject ? *approval.subject : approval.to_addr ? *approval.to_addr : std::string();
    return fit_message(fmt::format("{} · #{} {}", label, approval.id, text::one_line(what)), digest_cut_marker);
}

std::string not_sent_text(Approval const& approval)
{
    static constexpr std::string_view tail = "\n\nThe buttons still work.";
    auto const error = approval.error ? *approval.error : std::string("unknown error");
    auto const text = fmt::format("⚠ Not sent: {}{}", error, tail);
    if (text::utf16_length(text) <= telegram_message_limit)
        return text;
    // The error is cut; the note that the buttons still work stays.
    auto const head = fmt::format("⚠ Not sent: {}", error);
    // For example, the tail is 25 units and the ellipsis 1, so the "Not sent" head may keep 4070
    // units.
    auto const room = telegram_message_limit - text::utf16_length(tail) - text::utf16_length("…");
    return std::string(text::cut_utf16(head, room)) + "…" + std::string(tail);
}

std::string digest_text(std::string_view title, std::string_view text)
{
    auto const whole = fmt::format("{}\n\n{}", title, text);
    // Up to 4000 code points the text is whole unless astral characters push it past 4096 UTF-16
    // units; then fit_message cuts it.
    if (text::code_point_length(whole) <= 4000)
        return fit_message(whole, digest_cut_marker);
    // Over 4000 code points the first 3990 characters take the marker; if long characters still
    // overflow, fit_message cuts the whole instead.
    auto cut = std::string(text::cut(whole, 3990)) + std::string(digest_cut_marker);
    if (text::utf16_length(cut) <= telegram_message_limit)
        return cut;
    return fit_message(whole, digest_cut_marker);
}

asio::awaitable<Result<json::Json>> send_approval_card(TelegramNotifier const& bot, TelegramConfig config,
    std::string token, Approval approval, std::string job_name)
{
    // Read before config is moved away. telegram_send_message fails without a chat, so *chat is
    // reached only after a send succeeded.
    auto const chat = config.chat_id;
    auto sending = telegram_send_message(
        bot, std::move(config), std::move(token), card_text(approval, job_name), card_buttons(approval.id));
    auto answer = co_await std::move(sending);
    auto const sent = CO_TRY(std::move(answer));
    json::Json reference = json::Json::object();
    reference["chat"] = *chat;
    auto const message = sent.is_object() ? sent.find("message_id") : sent.end();
    // A missing or non-integer message_id stores null, which card_in later reads as no card.
    reference["message"] = message != sent.end() && message->is_number_integer() ? *message : json::Json(nullptr);
    co_return reference;
}

}
