/*
 * Matches replies to calls by number. send stores each answer under a fresh id before sending, and
 * answer removes it and runs it once.
 */
#include "shell/page_calls.h"

namespace welkinor {

void PageCalls::send(WindowChannel& channel, std::string text, PageAnswer answer)
{
    auto const id = ++m_last;
    auto message = write_message(MessageToCore { PageCallMessage { id, std::move(text) } });
    // Waiting before it is sent: a reply can only come later, on the main loop.
    m_answers.emplace(id, std::move(answer));
    if (channel.send(message) != ChannelSend::TooLarge)
        return;
    // Moved out and erased before it runs, so the map never holds an answer that was already
    // given.
    auto refused = std::move(m_answers.at(id));
    m_answers.erase(id);
    channel.send(write_message(MessageToCore { CallRefusedMessage { message.size() } }));
    refused(ReplyKind::Failure, call_too_large_text(message.size()));
}

void PageCalls::answer(PageReplyMessage reply)
{
    auto found = m_answers.find(reply.id);
    if (found == m_answers.end())
        return;
    auto answer = std::move(found->second);
    m_answers.erase(found);
    answer(reply.kind, std::move(reply.text));
}

}
