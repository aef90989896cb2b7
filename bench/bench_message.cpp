/*
 * Builds message `index`: headers carrying the index, then a body of CRLF-ended lines appended
 * until the body reaches at least 20 KiB.
 */
#include "bench_message.h"

#include <fmt/format.h>

namespace welkinor::bench {

std::string bench_message(int index)
{
    std::string body;
    while (body.size() < 20 * 1024)
        body += fmt::format("Line {} of message {}: the quick brown fox jumps over the lazy dog.\r\n", body.size() / 70, index);
    return fmt::format("From: Sender <sender@example.com>\r\nTo: alice@example.com\r\nSubject: Message {}\r\n"
                       "Message-ID: <bench{}@example.com>\r\n\r\n{}",
        index, index, body);
}

}
