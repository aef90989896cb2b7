#pragma once

// The mail the mail benchmarks read: a plain-text message of about 20 KB from a person, the same
// in the reader's own benchmark as in the ones that fetch it from a local Dovecot.

#include <string>

namespace welkinor::bench {

inline constexpr int message_count = 60;

std::string bench_message(int index);

}
