#pragma once

// What the mail benchmarks share: 60 messages of about 20 KB seeded into a local Dovecot, the
// mailbox that reads them over plain text on 127.0.0.1, and the raw fetch of all of them by our
// IMAP client (EXAMINE, SEARCH, the sizes, the bodies, LOGOUT).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bench_message.h"
#include "core/result.h"
#include "core/runtime.h"
#include "mail/mail_config.h"
#include "support/dovecot_server.h"

namespace welkinor::bench {

// Seeds the inbox of the server's first user; returns the bytes seeded.
std::size_t seed_bench_inbox(testing::DovecotServer& server);
Mailbox bench_mailbox(std::uint16_t plain_port);
// The bytes of every BODY[] read.
boost::asio::awaitable<Result<std::size_t>> read_all(Runtime& runtime, Mailbox mailbox);

double median(std::vector<double> values);

}
