#include "mail/message_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/text.h"
#include "mail/encoded_words.h"
#include "mail/gmime_handles.h"
#include "mail/html_text.h"
#include "mail/mail_rules.h"
#include "mail/message_reader_text.h"
#include "mail/mime_library.h"

namespace welkinor {

namespace {

std::string owned_text(char const* value)
{
    return value != nullptr ? text::to_valid_utf8(value) : std::string {};
}

gmime::Object<GMimeMessage> parse_message(std::string_view raw)
{
    // The memory stream copies the bytes, so the caller's buffer is only borrowed for the call.
    gmime::Object<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    gmime::Object<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    return gmime::Object<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

// The last header of that name in the object's own block, letter case ignored.
GMimeHeader* last_header(GMimeObject* object, char const* name)
{
    auto* const headers = g_mime_object_get_header_list(object);
    if (headers == nullptr)
        return nullptr;
    for (int i = g_mime_header_list_get_count(headers) - 1; i >= 0; --i) {
        auto* const header = g_mime_header_list_get_header_at(headers, i);
        if (header != nullptr && g_ascii_strcasecmp(g_mime_header_get_name(header), name) == 0)
            return header;
    }
    return nullptr;
}

// The top-level block only, never an enclosed message's or a part's.
GMimeHeader* last_header(GMimeMessage* message, char const* name)
{
    return last_header(GMIME_OBJECT(message), name);
}

// The unfolded raw value, its encoded words joined for the decoder.
std::string joined_raw_value(GMimeHeader* header)
{
    auto const* const raw = g_mime_header_get_raw_value(header);
    if (raw == nullptr)
        return {};
    gmime::CharBuffer const unfolded(g_mime_utils_header_unfold(raw));
    return join_encoded_words(unfolded ? unfolded.get() : raw);
}

// The decoded, unfolded value of the last header of that name.
std::optional<std::string> header_text(GMimeMessage* message, char const* name)
{
    auto* const header = last_header(message, name);
    if (header == nullptr)
        return std::nullopt;
    auto const raw = joined_raw_value(header);
    gmime::CharBuffer const decoded(g_mime_utils_header_decode_text(g_mime_parser_options_get_default(), raw.c_str()));
    return owned_text(decoded.get());
}

// The last header of that name read as an address list, with the value it was read from.
struct AddressHeader {
    gmime::Object<InternetAddressList> list;
    std::string raw;
};

AddressHeader address_list(GMimeMessage* message, char const* name)
{
    auto* const header = last_header(message, name);
    if (header == nullptr || g_mime_header_get_raw_value(header) == nullptr)
        return {};
    auto raw = joined_raw_value(header);
    gmime::Object<InternetAddressList> list(internet_address_list_parse(g_mime_parser_options_get_default(), raw.c_str()));
    return { std::move(list), std::move(raw) };
}

InternetAddress* first_address(InternetAddressList* list)
{
    if (list == nullptr || internet_address_list_length(list) < 1)
        return nullptr;
    return internet_address_list_get_address(list, 0);
}

bool is_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_domain_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.'; }

// Whether the parser shows `candidate`, written alone, as `shown`: then it is a way of writing
// that address.
bool parser_shows(std::string const& candidate, std::string_view shown)
{
    gmime::Object<InternetAddressList> const list(
        internet_address_list_parse(g_mime_parser_options_get_default(), candidate.c_str()));
    auto* const first = first_address(list.get());
    if (first == nullptr || !INTERNET_ADDRESS_IS_MAILBOX(first))
        return false;
    auto const* const addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first));
    return addr != nullptr && std::string_view(addr) == shown;
}

// The address in the header value whose domain the parser decoded from its ASCII ("xn--") form,
// exactly as written. Looked for by its local part; a text that the parser would show as another
// address (a display name that quotes one) is passed over.
std::optional<std::string> written_address(std::string_view raw, std::string_view shown)
{
    auto const at = shown.rfind('@');
    if (at == std::string_view::npos)
        return std::nullopt;
    auto const local = text::ascii_lower(shown.substr(0, at + 1));
    auto const lowered = text::ascii_lower(raw);
    for (auto start = lowered.find(local); start != std::string::npos; start = lowered.find(local, start + 1)) {
        auto end = start + local.size();
        while (end < raw.size() && is_domain_char(raw[end]))
            ++end;
        if (end < raw.size() && !is_ascii(raw.substr(end, 1)))
            continue;
        auto written = std::string(raw.substr(start, end - start));
        if (parser_shows(written, shown))
            return written;
    }
    return std::nullopt;
}

// The address as the header writes it. The parser shows a domain written in its ASCII ("xn--")
// form decoded to Unicode, which no send accepts, and for a domain whose Unicode does not encode
// back (an emoji domain) keeps no ASCII form at all; the address is taken back from the header
// value, letter case as written. An address written in Unicode stays in Unicode.
std::optional<std::string> mailbox_address(InternetAddress* address, std::string_view raw)
{
    if (address == nullptr || !INTERNET_ADDRESS_IS_MAILBOX(address))
        return std::nullopt;
    auto* const mailbox = INTERNET_ADDRESS_MAILBOX(address);
    auto const* const addr = internet_address_mailbox_get_addr(mailbox);
    if (addr == nullptr || *addr == '\0')
        return std::nullopt;
    if (!is_ascii(addr)) {
        if (auto const written = written_address(raw, addr))
            return text::to_valid_utf8(*written);
    }
    return owned_text(addr);
}

std::optional<std::string> display_name(InternetAddress* address)
{
    if (address == nullptr)
        return std::nullopt;
    auto const* const name = internet_address_get_name(address);
    if (name == nullptr || *name == '\0')
        return std::nullopt;
    return owned_text(name);
}

std::string rfc3339(GDateTime* date)
{
    auto const offset_minutes = g_date_time_get_utc_offset(date) / G_TIME_SPAN_MINUTE;
    auto const stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", g_date_time_get_year(date),
        g_date_time_get_month(date), g_date_time_get_day_of_month(date), g_date_time_get_hour(date),
        g_date_time_get_minute(date), g_date_time_get_second(date));
    if (offset_minutes == 0)
        return stamp + "Z";
    auto const magnitude = std::llabs(offset_minutes);
    return fmt::format("{}{}{:02}:{:02}", stamp, offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

std::optional<std::string> header_date(GMimeMessage* message)
{
    auto* const header = last_header(message, "Date");
    if (header == nullptr || g_mime_header_get_raw_value(header) == nullptr)
        return std::nullopt;
    gmime::DateTime const date(g_mime_utils_header_decode_date(g_mime_header_get_raw_value(header)));
    if (!date)
        return std::nullopt;
    return rfc3339(date.get());
}

// The ids of a Message-ID or References value, in order: each between angle brackets, or written
// bare as one word with an "@" in it. Comments and other words are passed over. (The parser's
// list reader ends the whole list at the first bare id.)
std::vector<std::string> message_ids_in(std::string_view value)
{
    std::vector<std::string> ids;
    auto const keep = [&ids](std::string_view id) {
        if (!text::trim(id).empty())
            ids.push_back(normalise_message_id(text::to_valid_utf8(id)));
    };
    std::size_t at = 0;
    while (at < value.size()) {
        char const c = value[at];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
            ++at;
        } else if (c == '(') {
            int depth = 0;
            for (; at < value.size(); ++at) {
                if (value[at] == '\\')
                    ++at;
                else if (value[at] == '(')
                    ++depth;
                else if (value[at] == ')' && --depth == 0)
                    break;
            }
            ++at;
        } else if (c == '<') {
            auto const close = std::min(value.find('>', at + 1), value.size());
            keep(value.substr(at + 1, close - at - 1));
            at = close + 1;
        } else {
            auto const end = std::min(value.find_first_of(" \t\r\n,(<", at), value.size());
            auto const word = value.substr(at, end - at);
            if (word.find('@') != std::string_view::npos)
                keep(word);
            at = end;
        }
    }
    return ids;
}

std::vector<std::string> message_ids(GMimeMessage* message, char const* name)
{
    auto* const header = last_header(message, name);
    if (header == nullptr || g_mime_header_get_raw_value(header) == nullptr)
        return {};
    return message_ids_in(g_mime_header_get_raw_value(header));
}

std::optional<std::string> message_id(GMimeMessage* message)
{
    auto ids = message_ids(message, "Message-ID");
    if (!ids.empty())
        return std::move(ids.back());
    // A lone word without an "@" is no id in a list, but it is still this message's id.
    auto* const header = last_header(message, "Message-ID");
    if (header == nullptr || g_mime_header_get_raw_value(header) == nullptr)
        return std::nullopt;
    gmime::CharBuffer const id(g_mime_utils_decode_message_id(g_mime_header_get_raw_value(header)));
    if (!id || text::trim(id.get()).empty())
        return std::nullopt;
    return normalise_message_id(owned_text(id.get()));
}

bool is_attachment_disposition(GMimeObject* part)
{
    auto* const disposition = g_mime_object_get_content_disposition(part);
    return disposition != nullptr && g_mime_content_disposition_is_attachment(disposition);
}

// A parameter of the last header of that name of a part (Content-Type, Content-Disposition),
// read again from the raw value with its encoded words joined: the parser's own reading decodes a
// name split over several words only up to the first padded one.
std::optional<std::string> header_parameter(GMimeObject* part, char const* header_name, char const* parameter)
{
    auto* const header = last_header(part, header_name);
    if (header == nullptr || g_mime_header_get_raw_value(header) == nullptr)
        return std::nullopt;
    auto const raw = joined_raw_value(header);
    auto const parameters_start = raw.find(';');
    if (parameters_start == std::string::npos)
        return std::nullopt;
    gmime::Object<GMimeParamList> const parameters(
        g_mime_param_list_parse(g_mime_parser_options_get_default(), raw.c_str() + parameters_start));
    auto* const found = parameters ? g_mime_param_list_get_parameter(parameters.get(), parameter) : nullptr;
    if (found == nullptr || g_mime_param_get_value(found) == nullptr)
        return std::nullopt;
    return owned_text(g_mime_param_get_value(found));
}

// The filename parameter of Content-Disposition, else the name parameter of Content-Type.
std::optional<std::string> part_name(GMimeObject* part)
{
    if (auto filename = header_parameter(part, "Content-Disposition", "filename"))
        return filename;
    return header_parameter(part, "Content-Type", "name");
}

// The leaves of the MIME tree in document order: single parts and enclosed messages (whose
// inside is their own business). An explicit stack keeps deep nesting off the call stack.
std::vector<GMimeObject*> leaf_parts(GMimeMessage* message)
{
    std::vector<GMimeObject*> leaves;
    std::vector<GMimeObject*> pending;
    if (auto* const top = g_mime_message_get_mime_part(message))
        pending.push_back(top);
    while (!pending.empty()) {
        auto* const object = pending.back();
        pending.pop_back();
        if (GMIME_IS_MULTIPART(object)) {
            auto* const multipart = GMIME_MULTIPART(object);
            for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i) {
                if (auto* const child = g_mime_multipart_get_part(multipart, i))
                    pending.push_back(child);
            }
        } else {
            leaves.push_back(object);
        }
    }
    return leaves;
}

// The first text part that is not an attachment is the body; other kinds of text (a calendar,
// a vCard) give no readable body at all.
GMimeObject* body_part(std::vector<GMimeObject*> const& leaves)
{
    for (auto* const leaf : leaves) {
        if (GMIME_IS_TEXT_PART(leaf) && !is_attachment_disposition(leaf))
            return leaf;
    }
    return nullptr;
}

std::string body_text(GMimeObject* part)
{
    if (part == nullptr)
        return {};
    auto* const type = g_mime_object_get_content_type(part);
    bool const plain = g_mime_content_type_is_type(type, "text", "plain");
    bool const html = g_mime_content_type_is_type(type, "text", "html");
    if (!plain && !html)
        return {};
    gmime::CharBuffer const decoded(g_mime_text_part_get_text(GMIME_TEXT_PART(part)));
    auto body = owned_text(decoded.get());
    return html ? html_to_text(body) : body;
}

bool unsubscribe_near_end(std::string_view body)
{
    if (body.empty())
        return false;
    auto const length = text::code_point_length(body);
    if (length > unsubscribe_tail_limit)
        body.remove_prefix(text::cut(body, length - unsubscribe_tail_limit).size());
    return unsubscribe_regex().is_match(body);
}

bool auto_submitted(GMimeMessage* message)
{
    auto const value = header_text(message, "Auto-Submitted");
    if (!value)
        return false;
    return text::ascii_lower(text::trim(*value)) != "no";
}

ReadMessage unreadable(std::uint32_t uid)
{
    ReadMessage record;
    record.uid = uid;
    record.subject = unreadable_message_subject;
    return record;
}

ReadMessage read_parsed(std::uint32_t uid, GMimeMessage* message, FetchedPart part)
{
    ReadMessage record;
    record.uid = uid;

    auto const from = address_list(message, "From");
    auto* const sender = first_address(from.list.get());
    record.from_name = display_name(sender);
    record.from_address = mailbox_address(sender, from.raw);
    record.auto_submitted = auto_submitted(message);

    auto const leaves = leaf_parts(message);
    auto* const body = body_part(leaves);
    auto const whole_body = part == FetchedPart::Whole ? body_text(body) : std::string {};
    record.unsubscribe_in_text = unsubscribe_near_end(whole_body);
    record.text = part == FetchedPart::Whole ? readable_text(whole_body) : std::string(header_only_text);

    auto const reply_to = address_list(message, "Reply-To");
    record.reply_to = mailbox_address(first_address(reply_to.list.get()), reply_to.raw);
    record.subject = header_text(message, "Subject").value_or(std::string {});
    record.date = header_date(message);
    record.message_id = message_id(message);
    record.references = message_ids(message, "References");
    record.list_unsubscribe = last_header(message, "List-Unsubscribe") != nullptr;
    record.list_id = last_header(message, "List-Id") != nullptr;
    if (auto const precedence = header_text(message, "Precedence"))
        record.precedence = std::string(text::trim(*precedence));
    record.body_head = std::string(text::cut(whole_body, body_head_limit));

    for (auto* const leaf : leaves) {
        if (leaf == body)
            continue;
        if (auto name = part_name(leaf))
            record.attachments.push_back(std::move(*name));
    }
    return record;
}

}

std::string normalise_message_id(std::string_view id)
{
    auto inner = text::trim(id);
    while (inner.starts_with('<'))
        inner.remove_prefix(1);
    while (inner.ends_with('>'))
        inner.remove_suffix(1);
    return fmt::format("<{}>", inner);
}

ReadMessage read_message(std::uint32_t uid, std::string_view raw, FetchedPart part)
{
    try {
        ensure_mime_library();
        auto const message = parse_message(raw);
        if (!message)
            return unreadable(uid);
        return read_parsed(uid, message.get(), part);
    } catch (...) {
        // Only running out of memory can get here; the record is still owed.
        return unreadable(uid);
    }
}

}
