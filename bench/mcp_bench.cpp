// The assistant connector under load: `tools/call list_jobs` over kept-alive connections on
// loopback from several clients at once, beside a minimal Beast server that answers every request
// with a fixed body, measured in the same run on the same machine. Prints requests per second and
// the 50th and 99th percentile latency of each.
//
//   welkinor_mcp_bench [clients] [seconds]      (defaults: 8 clients, 5 seconds each)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "approvals/approvals_state.h"
#include "core/runtime.h"
#include "data/migrations.h"
#include "data/settings.h"
#include "jobs/registry.h"
#include "jobs/seed_jobs.h"
#include "mcp/mcp_server.h"
#include "mcp/mcp_settings.h"
#include "mcp/mcp_state.h"
#include "mcp/tool_texts.h"
#include "platform/secret_store_memory.h"

namespace welkinor {
namespace {

namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What one measure call yields: throughput over the whole length, and latency percentiles over the
// successful requests of all clients taken together.
struct Figures {
    double requests_per_second { 0 };
    double p50_ms { 0 };
    double p99_ms { 0 };
    std::size_t failures { 0 };
};

// `clients` threads, each on one kept-alive connection, sending `request` again and again for
// `length`.
Figures measure(std::uint16_t port, std::string const& request, std::size_t clients, Clock::duration length)
{
    // One vector per client thread, so no thread locks to record a latency; the vectors are merged
    // only after every thread is joined.
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<std::size_t> failures { 0 };
    // One deadline for all clients, fixed before any thread starts, so a thread that connects late
    // runs for less time.
    auto const end = Clock::now() + length;
    std::vector<std::thread> threads;
    for (std::size_t index = 0; index < clients; ++index) {
        // Each thread owns its own io_context and a blocking socket; it captures the shared
        // vectors and counter by reference and its index by value.
        threads.emplace_back([&, index] {
            asio::io_context context;
            tcp::socket socket(context);
            boost::system::error_code error;
            // A failed connect leaves error set, so the loop never runs and this client records
            // neither a latency nor a failure.
            socket.connect({ asio::ip::address_v4::loopback(), port }, error);
            boost::beast::flat_buffer buffer;
            // A request started just before the deadline still runs to its end, so a client can
            // overrun length by up to one request.
            while (!error && Clock::now() < end) {
                auto const started = Clock::now();
                // The latency spans writing the request and reading the whole response.
                asio::write(socket, asio::buffer(request), error);
                http::response<http::string_body> response;
                if (!error)
                    http::read(socket, buffer, response, error);
                // The first error or non-200 answer adds one failure and ends that client, so
                // failures counts clients that stopped early, at most one each.
                if (error || response.result_int() != 200) {
                    failures.fetch_add(1);
                    break;
                }
                latencies[index].push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::vector<double> all;
    for (auto const& one : latencies)
        all.insert(all.end(), one.begin(), one.end());
    std::sort(all.begin(), all.end());
    Figures figures;
    figures.failures = failures.load();
    if (all.empty())
        return figures;
    // Divides by the nominal length, not by the time actually taken: 40,000 answers over 5 s give
    // 8,000 requests per second.
    figures.requests_per_second = static_cast<double>(all.size()) / std::chrono::duration<double>(length).count();
    // The upper median: of 4 sorted latencies it takes index 2.
    figures.p50_ms = all[all.size() / 2];
    // Of 1,000 sorted latencies this takes index 990.
    figures.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return figures;
}

// The yardstick: Beast on the same kind of pool, answering every request with a fixed body.
asio::awaitable<void> answer_fixed(tcp::socket socket)
{
    // Kept for the whole connection, so pipelined bytes read beyond one request stay for the next
    // read.
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        boost::system::error_code error;
        // Any read error, including the client closing, ends the coroutine, and the socket is
        // closed with it.
        co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, error));
        if (error)
            co_return;
        http::response<http::string_body> response { http::status::ok, request.version() };
        response.set("content-type", "application/json");
        response.body() = R"({"id":1,"jsonrpc":"2.0","result":{}})";
        response.prepare_payload();
        // Follows the request, so an HTTP/1.1 client that does not ask to close keeps its
        // connection, as the connector's clients do.
        response.keep_alive(request.keep_alive());
        co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, error));
        if (error)
            co_return;
    }
}

asio::awaitable<void> accept_fixed(tcp::acceptor& listener)
{
    for (;;) {
        auto socket = co_await listener.async_accept(asio::use_awaitable);
        auto executor = socket.get_executor();
        // Each connection runs on its own strand, so its reads and writes never run at the same
        // time on the pool's threads.
        asio::co_spawn(asio::make_strand(executor), answer_fixed(std::move(socket)), asio::detached);
    }
}

void print(std::string_view name, Figures const& figures)
{
    fmt::print("{:<28} {:>10.0f} req/s   p50 {:>6.3f} ms   p99 {:>6.3f} ms   failures {}\n", name,
        figures.requests_per_second, figures.p50_ms, figures.p99_ms, figures.failures);
}

// Sets up a real connector over a fresh on-disk database, then measures the fixed-body server,
// list_jobs and ping one after another, each for the full length, and last the jobs overview
// called directly. It returns failure when the fixed server or list_jobs had a failed client.
int run(std::size_t clients, std::chrono::seconds length)
{
    // The process id in the folder name keeps two runs at the same time from sharing a database.
    auto const folder = std::filesystem::temp_directory_path() / fmt::format("welkinor-mcp-bench-{}", ::getpid());
    std::filesystem::create_directories(folder);
    auto database = open_database(folder / "welkinor.db");
    if (database.is_error()) {
        fmt::print(stderr, "{}\n", database.error().text);
        return EXIT_FAILURE;
    }
    auto data = new_data_state(folder, std::make_shared<MemorySecretStore>(), database.release_value(), std::nullopt);
    auto jobs = builtin_jobs().value();
    Runtime runtime;
    auto approvals = new_approvals_state(runtime, data, job_names(jobs));
    auto scheduler = new_scheduler_state(data, approvals, job_map(jobs));
    seed_jobs(*scheduler);
    // A thousand runs behind the newest, and every job switched on, as for someone who uses them:
    // each entry then has a next run to work out.
    (void)data->db.with([](Database& db) {
        // Sets the port to 0 and the mode to read; the port the server actually listens on is read
        // back below with mcp_served_port.
        return db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                       "INSERT INTO runs(job_id, status, finished_at, summary) SELECT 'inbox-triage', 'ok', "
                       "'2026-12-01T08:00:00.000Z', 'done' FROM n; "
                       "INSERT INTO settings(key, value) VALUES ('mcp.port', '0'), ('mcp.mode', 'read'); "
                       "UPDATE jobs SET enabled = 1");
    });

    auto mcp = new_mcp_state(runtime, folder, data, approvals, scheduler);
    // Waits on the future, so the server is switched on before any client connects, and an error
    // stops the run.
    auto const switched = asio::co_spawn(runtime.executor(), switch_mcp_server(mcp, "read"), asio::use_future).get();
    if (switched.is_error()) {
        fmt::print(stderr, "{}\n", switched.error().text);
        return EXIT_FAILURE;
    }
    auto const port = mcp_served_port(*mcp);
    auto const body = std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_jobs"}})");
    // The request bytes are built once and sent unchanged; Content-Length comes from body.size().
    auto const request = fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                                     "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        mcp_key(*mcp), body.size(), body);

    asio::io_context fixed_context;
    // Port 0 lets the system choose a free port, which is read back with local_endpoint() for the
    // clients.
    tcp::acceptor listener(fixed_context, { asio::ip::address_v4::loopback(), 0 });
    asio::co_spawn(fixed_context, accept_fixed(listener), asio::detached);
    std::vector<std::thread> fixed_threads;
    // Uses as many threads as the runtime's default task pool, so both servers answer on pools of
    // the same size.
    for (std::size_t index = 0; index < RuntimeOptions::default_task_threads(); ++index)
        fixed_threads.emplace_back([&fixed_context] { fixed_context.run(); });
    // No Authorization header, since answer_fixed never looks at the headers.
    auto const fixed_request = fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);

    fmt::print("{} clients, {} s each, {} task threads\n", clients, length.count(), RuntimeOptions::default_task_threads());
    // The three measurements run one after another, so each gets the machine to itself for its
    // length.
    auto const fixed = measure(listener.local_endpoint().port(), fixed_request, clients, length);
    auto const connector = measure(port, request, clients, length);
    // The front and the dispatch alone, without a tool: where the time of a tool call goes.
    auto const ping_body = std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    auto const ping = measure(port,
        fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
            mcp_key(*mcp), ping_body.size(), ping_body),
        clients, length);
    // The jobs overview behind list_jobs on its own, one call after another on this thread.
    constexpr int overview_calls = 2000;
    auto const overview_start = Clock::now();
    for (int call = 0; call < overview_calls; ++call)
        (void)mcp_jobs_overview(*scheduler);
    // The average over 2,000 back-to-back calls: 1 s in all would give 500 us per call.
    auto const overview_us
        = std::chrono::duration<double, std::micro>(Clock::now() - overview_start).count() / overview_calls;
    print("minimal Beast, fixed body", fixed);
    print("tools/call list_jobs", connector);
    print("ping", ping);
    fmt::print("the jobs overview alone: {:.0f} us per call\n", overview_us);
    // Skipped when no list_jobs request succeeded, which would otherwise divide by zero.
    if (connector.requests_per_second > 0)
        fmt::print("the minimal server answers {:.1f}x as many requests\n", fixed.requests_per_second / connector.requests_per_second);

    // The connector stops first; stopping fixed_context then makes every run() return, so the
    // joins below can finish.
    stop_mcp_server(*mcp);
    fixed_context.stop();
    for (auto& thread : fixed_threads)
        thread.join();
    runtime.shutdown(std::chrono::seconds(2));
    std::error_code ignored;
    // Errors are collected rather than thrown, so a folder that cannot be removed does not change
    // the exit status.
    std::filesystem::remove_all(folder, ignored);
    return connector.failures == 0 && fixed.failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

}
}

int main(int argc, char** argv)
{
    // strtoul gives 0 for text that is not a number; the max below turns 0 clients into 1, while 0
    // seconds stays 0.
    std::size_t const clients = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
    auto const seconds = std::chrono::seconds(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5);
    return welkinor::run(std::max<std::size_t>(clients, 1), seconds);
}
