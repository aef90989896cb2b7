/*
 * Turns the messages of the core–window channel into JSON text and back, and cuts the byte stream
 * into frames. Each writer builds one object with fixed keys per message kind. Each reader parses
 * strictly, picks the kind by its identifying key, then requires exactly that kind's keys and
 * types, so an extra, missing or mistyped field is refused. Texts that stand for JSON are parsed
 * once more before they are accepted. FrameReader keeps partial frames across feed calls, and
 * frame writes the prefix it expects.
 */
#include "shell/window_messages.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/overloaded.h"

namespace welkinor {

namespace {

// The length prefix's size; frame writes it with four shifts (24, 16, 8, 0) and feed reads it back
// in the same order.
constexpr std::size_t prefix_size = 4;

Result<json::Json> read_object(std::string_view body)
{
    auto parsed = json::parse_strict(body);
    if (parsed.is_error())
        return Error::format("the message could not be read: {}", parsed.error().text);
    if (!parsed.value().is_object())
        return Error { "the message is not an object" };
    return parsed.release_value();
}

// Only `keys` may appear, each exactly once (a strict parse already refused repeats).
Result<void> expect_keys(json::Json const& object, std::initializer_list<std::string_view> keys)
{
    // The count must match and every key must be there, so no unknown key can pass:
    // {"closed":1,"x":2} fails on the count, 2 fields where 1 was expected.
    if (object.size() != keys.size())
        return Error::format("the message has {} fields where {} were expected", object.size(), keys.size());
    for (auto key : keys) {
        if (!object.contains(key))
            return Error::format("the message has no \"{}\"", key);
    }
    return {};
}

Result<std::uint64_t> read_id(json::Json const& object, std::string_view key)
{
    // Callers run expect_keys first, so `key` is present when at looks it up.
    auto const& value = object.at(std::string(key));
    if (!value.is_number_unsigned())
        return Error::format("\"{}\" is not a count", key);
    return value.get<std::uint64_t>();
}

Result<std::string> read_text(json::Json const& object, std::string_view key)
{
    auto const& value = object.at(std::string(key));
    if (!value.is_string())
        return Error::format("\"{}\" is not a text", key);
    return value.get<std::string>();
}

}

std::string write_message(MessageToCore const& message)
{
    // The keys written here are the ones read_message_to_core tells the kinds apart by.
    json::Json object = std::visit(Overloaded {
                                       [](PageCallMessage const& call) {
                                           return json::Json { { "call", call.id }, { "text", call.text } };
                                       },
                                       [](WindowClosedMessage const& closed) {
                                           return json::Json { { "closed", closed.presents_seen } };
                                       },
                                       [](WindowShownMessage const& shown) {
                                           return json::Json { { "shown", shown.presents_seen } };
                                       },
                                       [](CallRefusedMessage const& refused) {
                                           return json::Json { { "refused", refused.bytes } };
                                       },
                                   },
        message);
    return json::dump(object);
}

std::string write_message(MessageToWindow const& message)
{
    json::Json object = std::visit(Overloaded {
                                       [](PageReplyMessage const& reply) {
                                           // The reader rebuilds the kind from this key alone:
                                           // "json" means success, anything else failure.
                                           auto const key = reply.kind == ReplyKind::Success ? "json" : "error";
                                           return json::Json { { "reply", reply.id }, { key, reply.text } };
                                       },
                                       [](PageEventMessage const& event) {
                                           return json::Json { { "event", event.name }, { "payload", event.payload } };
                                       },
                                       [](PresentMessage const& present) {
                                           // "present" carries no information; the reader refuses
                                           // any value but true.
                                           return json::Json { { "present", true }, { "token", present.startup_token } };
                                       },
                                   },
        message);
    return json::dump(object);
}

Result<MessageToCore> read_message_to_core(std::string_view body)
{
    auto const object = TRY(read_object(body));
    // The kind is chosen by the first identifying key found, in this order; an object with both
    // "call" and "closed" is taken as a call and then fails expect_keys on its field count.
    if (object.contains("call")) {
        TRY(expect_keys(object, { "call", "text" }));
        auto const id = TRY(read_id(object, "call"));
        return MessageToCore { PageCallMessage { id, TRY(read_text(object, "text")) } };
    }
    if (object.contains("closed")) {
        TRY(expect_keys(object, { "closed" }));
        return MessageToCore { WindowClosedMessage { TRY(read_id(object, "closed")) } };
    }
    if (object.contains("shown")) {
        TRY(expect_keys(object, { "shown" }));
        return MessageToCore { WindowShownMessage { TRY(read_id(object, "shown")) } };
    }
    if (object.contains("refused")) {
        TRY(expect_keys(object, { "refused" }));
        return MessageToCore { CallRefusedMessage { TRY(read_id(object, "refused")) } };
    }
    return Error { "the message is of no known kind" };
}

Result<MessageToWindow> read_message_to_window(std::string_view body)
{
    auto const object = TRY(read_object(body));
    if (object.contains("reply")) {
        // Without "json" the reply is taken as a failure, so an object with "reply" and neither
        // key fails because "error" is missing.
        bool const succeeded = object.contains("json");
        TRY(expect_keys(object, { "reply", succeeded ? "json" : "error" }));
        auto const id = TRY(read_id(object, "reply"));
        auto text = TRY(read_text(object, succeeded ? "json" : "error"));
        // A success is only accepted if its text parses, so the window never passes on a success
        // that is not JSON.
        if (succeeded && json::parse(text).is_error())
            return Error { "the reply is not JSON" };
        return MessageToWindow { PageReplyMessage { id, succeeded ? ReplyKind::Success : ReplyKind::Failure, std::move(text) } };
    }
    if (object.contains("event")) {
        TRY(expect_keys(object, { "event", "payload" }));
        auto name = TRY(read_text(object, "event"));
        auto payload = TRY(read_text(object, "payload"));
        // The payload is checked the same way, so an event always carries parseable JSON text.
        if (json::parse(payload).is_error())
            return Error { "the event's payload is not JSON" };
        return MessageToWindow { PageEventMessage { std::move(name), std::move(payload) } };
    }
    if (object.contains("present")) {
        TRY(expect_keys(object, { "present", "token" }));
        if (object.at("present") != true)
            return Error { "\"present\" is not true" };
        return MessageToWindow { PresentMessage { TRY(read_text(object, "token")) } };
    }
    return Error { "the message is of no known kind" };
}

std::string call_too_large_text(std::size_t bytes)
{
    return fmt::format(
        "That is too much for the window to pass on at once ({} bytes; at most {} fit). Nothing was sent.", bytes,
        max_window_message);
}

std::string answer_too_large_text(std::size_t bytes)
{
    return fmt::format("The answer is too large for the window ({} bytes; at most {} fit).", bytes, max_window_message);
}

PageReplyMessage page_reply(std::uint64_t id, Reply const& reply)
{
    // A failure's string value goes out as its bare text and any other value as JSON: "disk full"
    // gives disk full, {"code":3} gives {"code":3}.
    if (reply.kind == ReplyKind::Failure)
        return { id, ReplyKind::Failure, reply.value.is_string() ? reply.value.get<std::string>() : json::dump(reply.value) };
    return { id, ReplyKind::Success, json::dump(reply.value) };
}

Result<std::vector<std::string>> FrameReader::feed(std::string_view bytes)
{
    // A broken reader refuses at once and keeps none of the new bytes.
    if (m_broken)
        return Error { "the channel sent a message that was too large" };
    m_pending.append(bytes);
    std::vector<std::string> bodies;
    std::size_t offset = 0;
    // Frames are taken from `offset` onward and the consumed bytes are erased once after the loop,
    // not after each frame.
    while (m_pending.size() - offset >= prefix_size) {
        std::size_t length = 0;
        for (std::size_t i = 0; i < prefix_size; ++i)
            length = (length << 8) | static_cast<unsigned char>(m_pending[offset + i]);
        // The limit is checked on the prefix alone, before any body arrives, so a frame announcing
        // gigabytes is refused without being buffered.
        if (length > m_limit) {
            m_broken = true;
            m_pending.clear();
            return Error::format("the channel announced a message of {} bytes, more than the {} allowed", length, m_limit);
        }
        // An incomplete body stops the loop; its prefix stays pending and is read again on the
        // next feed.
        if (m_pending.size() - offset - prefix_size < length)
            break;
        bodies.emplace_back(m_pending, offset + prefix_size, length);
        offset += prefix_size + length;
    }
    m_pending.erase(0, offset);
    return bodies;
}

std::string frame(std::string_view body)
{
    std::string framed;
    framed.reserve(prefix_size + body.size());
    auto const length = static_cast<std::uint32_t>(body.size());
    // Highest byte first, as feed expects: a 258-byte body gets 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8)
        framed.push_back(static_cast<char>((length >> shift) & 0xff));
    framed.append(body);
    return framed;
}

}
