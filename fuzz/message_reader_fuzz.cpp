// The message reader on arbitrary bytes, read whole and as a header block: it must never crash,
// and every record must keep the reader's promises (valid UTF-8, the character limits, message
// ids in one pair of brackets).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_check.h"
#include "core/text.h"
#include "mail/message_reader.h"
#include "mail/message_reader_text.h"

using namespace welkinor;

namespace {

void check_id(std::string_view id)
{
    check(id.size() >= 2 && id.front() == '<' && id.back() == '>');
    check(text::is_valid_utf8(id));
}

void check_record(ReadMessage const& m, FetchedPart part)
{
    check(m.uid == 7);
    for (auto const* value : { &m.subject, &m.text, &m.body_head })
        check(text::is_valid_utf8(*value));
    for (auto const* value : { &m.from_address, &m.from_name, &m.reply_to, &m.date, &m.precedence }) {
        if (*value)
            check(text::is_valid_utf8(**value));
    }
    for (auto const& name : m.attachments)
        check(text::is_valid_utf8(name));
    check(text::code_point_length(m.text) <= readable_text_limit || m.text == header_only_text);
    check(text::code_point_length(m.body_head) <= body_head_limit);
    if (m.message_id)
        check_id(*m.message_id);
    for (auto const& id : m.references)
        check_id(id);
    if (part == FetchedPart::HeaderOnly) {
        check(m.body_head.empty() && !m.unsubscribe_in_text);
        check(m.text == header_only_text || m.subject == unreadable_message_subject);
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const raw(reinterpret_cast<char const*>(data), size);
    for (auto const part : { FetchedPart::Whole, FetchedPart::HeaderOnly })
        check_record(read_message(7, raw, part), part);
    return 0;
}
