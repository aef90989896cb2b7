// Reading 60 messages of about 20 KB from a local Dovecot: our IMAP client beside curl's imap://
// URLs doing the same work in the same run. Run from a Release build:
//   build-release/bench/welkinor_imap_bench [rounds]
// Both sides sign in over plain text on 127.0.0.1, so the figures compare the clients, not TLS.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_mail.h"
#include "support/dovecot_server.h"
#include "support/run_task.h"

using namespace welkinor;
using Clock = std::chrono::steady_clock;

namespace {

using namespace welkinor::bench;

// Builds one curl call that does what read_all does, as chained transfers: a search of INBOX for
// all messages, a UID FETCH of every UID with its size, then each message from UID 1 to
// message_count. The credentials are repeated after each --next because curl resets options for
// every new transfer.
std::string curl_command(std::uint16_t port)
{
    auto const base = fmt::format("imap://127.0.0.1:{}/INBOX", port);
    auto const user = "-u alice@example.com:alice-password";
    std::string command = fmt::format("curl -s {} '{}?ALL'", user, base);
    command += fmt::format(" --next {} -X 'UID FETCH 1:* (UID RFC822.SIZE)' '{}'", user, base);
    for (int uid = 1; uid <= message_count; ++uid)
        command += fmt::format(" --next {} '{}/;UID={}'", user, base, uid);
    // The messages are thrown away, so writing them to a terminal does not count toward curl's
    // time.
    return command + " > /dev/null";
}

}

int main(int argc, char** argv)
{
    // Fifteen rounds by default; the figures printed are medians, so a single slow round weighs
    // little.
    int const rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    welkinor::testing::DovecotServer server;
    if (!server.failure().empty()) {
        std::fprintf(stderr, "dovecot: %s\n", server.failure().c_str());
        return 1;
    }
    // The byte count put into the inbox; each read by our client must return exactly this.
    auto const total = seed_bench_inbox(server);
    auto const mailbox = bench_mailbox(server.plain_port());

    Runtime runtime;
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int round = 0; round < rounds; ++round) {
        auto const started = Clock::now();
        // Our client and curl take turns within a round, so both face the same server and the same
        // machine load.
        auto read = welkinor::testing::run_task(runtime, read_all(runtime, mailbox), std::chrono::seconds(60));
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        if (!read || read->is_error() || read->value() != total) {
            std::fprintf(stderr, "our client did not read everything\n");
            return 1;
        }

        // Built before curl_started, so building the string is not timed.
        auto const command = curl_command(server.plain_port());
        auto const curl_started = Clock::now();
        // std::system starts a shell, which then starts curl, so curl's figure includes both
        // process starts; any nonzero status ends the benchmark.
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - curl_started).count());
    }
    // MiB/s is worked out from the median time: 1.2 MiB read in a median of 30 ms gives 40 MiB/s.
    auto const megabytes = static_cast<double>(total) / (1024.0 * 1024.0);
    std::printf("%d messages, %.2f MiB, %d rounds (median)\n", message_count, megabytes, rounds);
    std::printf("our client: %8.2f ms  %7.1f MiB/s\n", median(ours), megabytes / (median(ours) / 1000.0));
    std::printf("curl:       %8.2f ms  %7.1f MiB/s\n", median(theirs), megabytes / (median(theirs) / 1000.0));
    return 0;
}
