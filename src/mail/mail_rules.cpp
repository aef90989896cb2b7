#define PCRE2_CODE_UNIT_WIDTH 8
#include "mail/mail_rules.h"

#include <pcre2.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace welkinor {

namespace {

// Far above what the fixed patterns need on the bounded texts they see (a few thousand
// characters), and low enough that no input can make a search run away.
constexpr std::uint32_t match_limit = 1'000'000;

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}

MailPattern::MailPattern(std::string_view pattern)
{
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    // MATCH_INVALID_UTF: mail text may hold broken bytes; they must not make the search fail.
    m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error_code, &error_offset, nullptr);
    if (m_code == nullptr) {
        std::array<PCRE2_UCHAR, 256> message {};
        pcre2_get_error_message(error_code, message.data(), message.size());
        std::fprintf(stderr, "mail rule pattern does not compile at %zu: %s\n", static_cast<std::size_t>(error_offset),
            reinterpret_cast<char const*>(message.data()));
        std::abort();
    }
    // Without JIT support the interpreter runs the same pattern; only speed differs.
    (void)pcre2_jit_compile(m_code, PCRE2_JIT_COMPLETE);
    m_context = pcre2_match_context_create(nullptr);
    if (m_context == nullptr)
        std::abort();
    pcre2_set_match_limit(m_context, match_limit);
}

MailPattern::~MailPattern()
{
    pcre2_match_context_free(m_context);
    pcre2_code_free(m_code);
}

bool MailPattern::is_match(std::string_view text) const
{
    std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(m_code, nullptr));
    if (!data)
        return false;
    // An empty view may carry a null pointer, which this engine version refuses as a subject.
    char const* const subject = text.data() != nullptr ? text.data() : "";
    int const result = pcre2_match(m_code, reinterpret_cast<PCRE2_SPTR>(subject), text.size(), 0, 0, data.get(), m_context);
    return result >= 0;
}

MailPattern const& security_mail_regex()
{
    static MailPattern const pattern(security_mail_pattern);
    return pattern;
}

MailPattern const& receipt_regex()
{
    static MailPattern const pattern(receipt_pattern);
    return pattern;
}

MailPattern const& noreply_sender_regex()
{
    static MailPattern const pattern(noreply_sender_pattern);
    return pattern;
}

MailPattern const& unsubscribe_regex()
{
    static MailPattern const pattern(unsubscribe_pattern);
    return pattern;
}

}
