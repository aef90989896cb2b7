// What Microsoft's side hands over, on arbitrary bytes: the browser's redirect request, the token
// endpoint's answers and the id token's claims. Nothing may crash, and what is read must keep its
// promises: an answer always has `code` or `error`, a refusal's text is one line, the page is a
// complete response.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.h"
#include "fuzz_check.h"
#include "mail/microsoft_redirect.h"
#include "mail/microsoft_tokens.h"

using namespace welkinor;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const bytes(reinterpret_cast<char const*>(data), size);

    auto const answer = read_redirect_request(bytes);
    if (answer)
        check(query_param(*answer, "code") || query_param(*answer, "error"));
    auto const response = redirect_response(answer);
    check(response.starts_with(answer ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n"));

    auto const tokens = read_tokens(bytes);
    if (tokens.is_error())
        check(tokens.error().text.find('\n') == std::string::npos);
    auto const refusal = token_refusal(bytes);
    // One line whatever breaks it: neither a line feed nor a carriage return.
    check(refusal.text.find_first_of("\r\n") == std::string::npos);
    check(text::is_valid_utf8(refusal.text));

    (void)read_identity(bytes);
    auto const claims = read_identity(std::string("h.") + std::string(bytes) + ".s");
    (void)claims;
    check(first_line_trimmed(bytes).find_first_of("\r\n") == std::string::npos);
    return 0;
}
