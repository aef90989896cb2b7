// The address parser and the message builder on arbitrary fields. Input: NUL-separated fields
// sender, display name, recipient, subject, body, answered id, references...
// A parsed address must be exactly its text and fit a command line; a message whose addresses
// are acceptable and whose ids are ASCII of sane length must build (the builder's last check, that no
// bare line break or 8-bit byte reaches the wire, must never trip) and must read back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "mail/addr_spec.h"
#include "mail/message_reader.h"
#include "mail/outgoing.h"
#include "mail/sendable_address.h"

using namespace welkinor;

namespace {

constexpr std::size_t sane_id_length = 900;

// Message ids are ASCII; one with other bytes cannot go into a 7-bit message and is refused.
bool is_sane_id(std::string_view id)
{
    auto const wrapped = angle_wrap(id);
    if (wrapped.size() > sane_id_length)
        return false;
    for (char const c : wrapped) {
        if (c < 32 || c > 126)
            return false;
    }
    return true;
}

void check_address(std::string_view text)
{
    auto const parsed = parse_addr_spec(text);
    if (parsed.is_error())
        return;
    check(parsed->text() == text);
    check(text.size() <= addr_spec_max_length);
    for (char const c : text)
        check(c >= 32 && c <= 126);
}

std::vector<std::string> fields(std::string_view input)
{
    std::vector<std::string> result;
    while (true) {
        auto const end = input.find('\0');
        result.emplace_back(input.substr(0, end));
        if (end == std::string_view::npos)
            break;
        input.remove_prefix(end + 1);
    }
    result.resize(std::max<std::size_t>(result.size(), 6));
    return result;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const field = fields(std::string_view(reinterpret_cast<char const*>(data), size));
    check_address(field[0]);
    check_address(field[2]);

    Mailbox mailbox;
    mailbox.config.email = field[0];
    if (!field[1].empty())
        mailbox.config.display_name = field[1];
    OutgoingEmail email { field[2], field[3], field[4], {}, std::nullopt };
    if (!field[5].empty())
        email.in_reply_to = field[5];
    email.references.assign(field.begin() + 6, field.end());

    auto const message_id = std::string("<0123456789abcdef01234567.welkinor@example.com>");
    auto const built = build_email_message(mailbox, email, message_id);

    auto const recipient = collapse_whitespace(email.to);
    bool sane = !parse_addr_spec(field[0]).is_error() && can_be_sent(recipient);
    for (auto const& id : email.references)
        sane = sane && is_sane_id(id);
    if (email.in_reply_to)
        sane = sane && is_sane_id(*email.in_reply_to);
    if (!sane)
        return 0;

    check(!built.is_error());
    // Addresses go out exactly as written, "xn--" domains included.
    check(built->from.text() == field[0] && built->to.text() == recipient);
    auto const read = read_message(1, built->bytes, FetchedPart::Whole);
    check(read.message_id == message_id);
    // Present; the reader keeps "xn--" domains as written, but the parser may still rewrite other
    // parts of an address (quoting, say), so only presence is checked.
    check(read.from_address.has_value());
    return 0;
}
