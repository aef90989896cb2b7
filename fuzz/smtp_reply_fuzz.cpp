// The SMTP reply reader on arbitrary bytes: it must never crash, every reply it reads must hold a
// valid code and at least one line, and the EHLO reading of any reply must keep its promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_check.h"
#include "mail/smtp_reply.h"

using namespace welkinor;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const bytes(reinterpret_cast<char const*>(data), size);
    auto const replies = parse_smtp_replies(bytes);
    if (replies.is_error())
        return 0;
    for (auto const& reply : replies.value()) {
        check(reply.code >= 200 && reply.code <= 599);
        check(!reply.lines.empty() && reply.lines.size() <= SmtpReplyReader::max_lines);
        (void)reply.text();
        auto const extensions = parse_ehlo_reply(reply);
        for (auto const& mechanism : extensions.auth_mechanisms) {
            check(!mechanism.empty());
            check(extensions.offers_mechanism(mechanism));
        }
    }
    return 0;
}
