#include "mail/outgoing.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/text.h"
#include "mail/gmime_handles.h"
#include "mail/message_reader.h"
#include "mail/mime_library.h"
#include "mail/sendable_address.h"

namespace welkinor {

namespace {

struct FormatOptionsFree {
    void operator()(GMimeFormatOptions* options) const { g_mime_format_options_free(options); }
};

std::string reply_subject(std::string subject, bool is_reply)
{
    if (!is_reply)
        return subject;
    if (subject.size() >= 3 && text::ascii_lower(std::string_view(subject).substr(0, 3)) == "re:")
        return subject;
    return fmt::format("Re: {}", subject);
}

// The wrapped references, then the answered id unless the list already holds it.
std::string references_header(std::vector<std::string> const& references, std::string const& in_reply_to)
{
    std::vector<std::string> ids;
    for (auto const& id : references)
        ids.push_back(angle_wrap(id));
    if (std::find(ids.begin(), ids.end(), in_reply_to) == ids.end())
        ids.push_back(in_reply_to);
    return fmt::format("{}", fmt::join(ids, " "));
}

std::string without_crlf_pairs(std::string_view body)
{
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n')
            continue;
        out += body[i];
    }
    return out;
}

// A display name never carries a line break into a header.
std::string one_line(std::string_view text)
{
    if (text.find_first_of("\r\n") == std::string_view::npos)
        return std::string(text);
    return collapse_whitespace(text);
}

void set_header(GMimeMessage* message, char const* name, std::string const& value)
{
    g_mime_object_set_header(GMIME_OBJECT(message), name, value.c_str(), nullptr);
}

void add_mailbox(InternetAddressList* list, std::optional<std::string> const& name, AddrSpec const& address)
{
    auto const text = address.text();
    gmime::Object<InternetAddress> const mailbox(internet_address_mailbox_new(name ? name->c_str() : nullptr, text.c_str()));
    // GMime turns an "xn--" domain into Unicode and writes back whatever its IDN library makes of
    // that, which for some labels is the Unicode itself: an 8-bit header that no server takes.
    // The address it writes is this one; set before the list formats the header.
    auto* const written = INTERNET_ADDRESS_MAILBOX(mailbox.get());
    g_free(written->idn_addr);
    written->idn_addr = g_strdup(text.c_str());
    internet_address_set_charset(mailbox.get(), "utf-8");
    internet_address_list_add(list, mailbox.get());
}

// Every LF as a CR LF pair; a lone CR stays as it is.
std::string with_crlf_line_ends(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char const c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

void set_content(GMimeTextPart* part, std::string const& bytes)
{
    gmime::Object<GMimeStream> const stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    gmime::Object<GMimeDataWrapper> const content(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(GMIME_PART(part), content.get());
}

// UTF-8 text with LF line ends, labelled as such, in the lightest encoding that keeps every line
// 7-bit and short.
gmime::Object<GMimeTextPart> text_part(std::string const& body)
{
    gmime::Object<GMimeTextPart> part(g_mime_text_part_new_with_subtype("plain"));
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "utf-8");
    set_content(part.get(), body);
    auto encoding = g_mime_part_get_best_content_encoding(GMIME_PART(part.get()), GMIME_ENCODING_CONSTRAINT_7BIT);
    // A lone CR would reach DATA as a bare CR in 7bit; quoted-printable writes it as "=0D".
    bool const unencoded = encoding == GMIME_CONTENT_ENCODING_DEFAULT || encoding == GMIME_CONTENT_ENCODING_7BIT;
    if (unencoded && body.find('\r') != std::string::npos)
        encoding = GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    // Line breaks of text are CR LF in its encoded form. The writer makes them so for the line
    // encodings; base64 carries the bytes as they are, so they must be CR LF before encoding.
    if (encoding == GMIME_CONTENT_ENCODING_BASE64)
        set_content(part.get(), with_crlf_line_ends(body));
    g_mime_part_set_content_encoding(GMIME_PART(part.get()), encoding);
    return part;
}

constexpr std::size_t smtp_line_limit = 998;

// What would make the bytes unfit for DATA: an 8-bit or NUL byte, a CR or LF that is not part of
// a CR LF pair, or a line SMTP does not carry. The builder encodes and folds what we give it, so
// this is a last check; a message id far longer than any real one is what can still trip it.
std::optional<std::string> wire_fault(std::string_view bytes)
{
    std::size_t line_length = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto const byte = static_cast<unsigned char>(bytes[i]);
        if (byte == 0 || byte >= 0x80)
            return "the message holds a byte that is not 7-bit text";
        if (byte == '\r') {
            if (i + 1 >= bytes.size() || bytes[i + 1] != '\n')
                return "the message holds a line break that is not CR LF";
            ++i;
            line_length = 0;
            continue;
        }
        if (byte == '\n')
            return "the message holds a line break that is not CR LF";
        if (++line_length > smtp_line_limit)
            return "a line of the message is longer than 998 characters";
    }
    return std::nullopt;
}

MailResult<std::string> formatted(GMimeMessage* message)
{
    std::unique_ptr<GMimeFormatOptions, FormatOptionsFree> const options(g_mime_format_options_new());
    g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
    gmime::CharBuffer const bytes(g_mime_object_to_string(GMIME_OBJECT(message), options.get()));
    if (!bytes)
        return MailError::other("could not build the message: the message could not be written");
    std::string text(bytes.get());
    if (auto const fault = wire_fault(text))
        return MailError::other(fmt::format("could not build the message: {}", *fault));
    return text;
}

}

std::string collapse_whitespace(std::string_view text)
{
    std::string out;
    bool pending_space = false;
    while (!text.empty()) {
        auto const unit = text::cut(text, 1);
        text.remove_prefix(unit.size());
        if (text::trim(unit).empty()) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space)
            out += ' ';
        pending_space = false;
        out.append(unit);
    }
    return out;
}

std::string angle_wrap(std::string_view id)
{
    return normalise_message_id(collapse_whitespace(id));
}

Result<AddrSpec> outgoing_recipient(std::string_view to)
{
    auto const text = collapse_whitespace(to);
    auto address = sendable_address(text);
    if (auto* const fault = std::get_if<AddressFault>(&address)) {
        if (*fault == AddressFault::NotOnePlainAddress)
            return Error::format("'{}' is not a single valid email address", text);
        return Error::format("'{}' is not a valid email address", text);
    }
    return std::get<AddrSpec>(std::move(address));
}

Result<std::string> new_message_id(std::string_view mailbox_address, RandomSource const& random)
{
    std::array<std::uint8_t, 12> bytes {};
    TRY(fill_random(bytes, random));
    auto const at = mailbox_address.rfind('@');
    auto const domain = at == std::string_view::npos ? std::string_view("welkinor.local") : mailbox_address.substr(at + 1);
    return fmt::format("<{:02x}.welkinor@{}>", fmt::join(bytes, ""), domain);
}

MailResult<BuiltMessage> build_email_message(Mailbox const& mailbox, OutgoingEmail const& email,
    std::string_view message_id, std::chrono::system_clock::time_point now)
{
    auto const& sender_text = mailbox.config.email;
    auto from = parse_addr_spec(sender_text);
    if (from.is_error())
        return MailError::other(fmt::format("'{}' is not a valid sender address", sender_text));

    auto to = outgoing_recipient(email.to);
    if (to.is_error())
        return MailError::other(to.error().text);

    ensure_mime_library();
    gmime::Object<GMimeMessage> const message(g_mime_message_new(FALSE));
    // The header encoder needs valid UTF-8 as much as the body does.
    std::optional<std::string> display_name;
    if (mailbox.config.display_name)
        display_name = one_line(text::to_valid_utf8(*mailbox.config.display_name));
    add_mailbox(g_mime_message_get_from(message.get()), display_name, from.value());
    add_mailbox(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO), std::nullopt, to.value());
    auto const subject = reply_subject(collapse_whitespace(text::to_valid_utf8(email.subject)), email.in_reply_to.has_value());
    g_mime_message_set_subject(message.get(), subject.c_str(), "utf-8");
    set_header(message.get(), "Message-ID", std::string(message_id));
    if (email.in_reply_to) {
        auto const answered = angle_wrap(*email.in_reply_to);
        set_header(message.get(), "In-Reply-To", answered);
        set_header(message.get(), "References", references_header(email.references, answered));
    }
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    gmime::DateTime const date(g_date_time_new_from_unix_utc(seconds));
    g_mime_message_set_date(message.get(), date.get());
    set_header(message.get(), "MIME-Version", "1.0");

    auto const part = text_part(text::to_valid_utf8(without_crlf_pairs(email.body)));
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(part.get()));

    auto bytes = formatted(message.get());
    if (bytes.is_error())
        return bytes.release_error();
    return BuiltMessage { from.release_value(), to.release_value(), bytes.release_value() };
}

}
