// The channel between the core and its window process: the framing, the messages as both ends
// read them, the socket on the main loop, and the core's side against window programs that
// misbehave (killed, talking nonsense). No display is needed: the window programs here are
// small scripts that speak the channel.

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/page_calls.h"
#include "shell/started_window.h"
#include "shell/window_channel.h"
#include "shell/window_messages.h"
#include "shell/window_process.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::read_file_bytes;
using testing::TempDir;

void pump()
{
    if (!g_main_context_iteration(nullptr, FALSE))
        g_usleep(1000);
}

bool wait_for(std::function<bool()> const& condition)
{
    return testing::wait_until(condition, 20s, pump);
}

// Ended and not yet reaped.
// Read with plain read(2): the process may be reaped while its stat file is being read, which a
// stream reports by throwing.
bool is_zombie(pid_t pid)
{
    auto const path = fmt::format("/proc/{}/stat", pid);
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[512];
    auto const got = ::read(fd, text, sizeof text);
    ::close(fd);
    return got > 0 && std::string_view(text, static_cast<std::size_t>(got)).find(") Z ") != std::string_view::npos;
}

std::string prefix(std::uint32_t length)
{
    return std::string { static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xff),
        static_cast<char>((length >> 8) & 0xff), static_cast<char>(length & 0xff) };
}

// --- framing ---

TEST(FrameReader, CutsTheStreamIntoBodiesHoweverItArrives)
{
    std::string const stream = frame("{\"a\":1}") + frame("") + frame("second");
    std::vector<std::string> const expected { "{\"a\":1}", "", "second" };

    struct Case {
        char const* name;
        std::size_t chunk;
    };
    for (auto const& test : { Case { "all at once", stream.size() }, Case { "byte by byte", 1 }, Case { "in threes", 3 } }) {
        SCOPED_TRACE(test.name);
        FrameReader reader;
        std::vector<std::string> bodies;
        for (std::size_t offset = 0; offset < stream.size(); offset += test.chunk) {
            auto got = reader.feed(std::string_view(stream).substr(offset, test.chunk));
            ASSERT_FALSE(got.is_error()) << got.error().text;
            bodies.insert(bodies.end(), got.value().begin(), got.value().end());
        }
        EXPECT_EQ(bodies, expected);
    }
}

TEST(FrameReader, RefusesAFrameAboveTheLimitAndEverythingAfterIt)
{
    FrameReader reader(8);
    auto const at_limit = reader.feed(frame("12345678"));
    ASSERT_FALSE(at_limit.is_error());
    EXPECT_EQ(at_limit.value(), std::vector<std::string> { "12345678" });

    // Only the announced length counts: the reader does not wait for 4 GiB to arrive.
    auto const above = reader.feed(prefix(0xffffffff));
    ASSERT_TRUE(above.is_error());
    EXPECT_EQ(above.error().text, "the channel announced a message of 4294967295 bytes, more than the 8 allowed");
    EXPECT_TRUE(reader.feed(frame("ok")).is_error());
}

// --- messages ---

TEST(WindowMessages, EachKindReadsBackAsWritten)
{
    auto const call = read_message_to_core(write_message(MessageToCore { PageCallMessage { 42, R"({"cmd":"core_info"})" } }));
    ASSERT_FALSE(call.is_error()) << call.error().text;
    auto const& read_call = std::get<PageCallMessage>(call.value());
    EXPECT_EQ(read_call.id, 42u);
    EXPECT_EQ(read_call.text, R"({"cmd":"core_info"})");

    auto const closed = read_message_to_core(write_message(MessageToCore { WindowClosedMessage { 3 } }));
    ASSERT_FALSE(closed.is_error());
    EXPECT_EQ(std::get<WindowClosedMessage>(closed.value()).presents_seen, 3u);

    // A reply keeps its command's key order: it travels as text, not as a re-read tree.
    Reply const ordered { ReplyKind::Success, json::OrderedJson::parse(R"({"z":1,"a":[true,null]})") };
    auto const reply = read_message_to_window(write_message(MessageToWindow { page_reply(7, ordered) }));
    ASSERT_FALSE(reply.is_error()) << reply.error().text;
    auto const& read_reply = std::get<PageReplyMessage>(reply.value());
    EXPECT_EQ(read_reply.id, 7u);
    EXPECT_EQ(read_reply.kind, ReplyKind::Success);
    EXPECT_EQ(read_reply.text, R"({"z":1,"a":[true,null]})");

    auto const failure = read_message_to_window(
        write_message(MessageToWindow { page_reply(8, Reply { ReplyKind::Failure, "The server said \"no\"." }) }));
    ASSERT_FALSE(failure.is_error());
    EXPECT_EQ(std::get<PageReplyMessage>(failure.value()).kind, ReplyKind::Failure);
    EXPECT_EQ(std::get<PageReplyMessage>(failure.value()).text, "The server said \"no\".");

    auto const event = read_message_to_window(write_message(MessageToWindow { PageEventMessage { "mcp-ask", "null" } }));
    ASSERT_FALSE(event.is_error());
    EXPECT_EQ(std::get<PageEventMessage>(event.value()).name, "mcp-ask");

    auto const refused = read_message_to_core(write_message(MessageToCore { CallRefusedMessage { 17u << 20 } }));
    ASSERT_FALSE(refused.is_error()) << refused.error().text;
    EXPECT_EQ(std::get<CallRefusedMessage>(refused.value()).bytes, 17u << 20);

    // A launch's token goes along as it came; the tray's Open has none.
    for (std::string const token : { "", "welkinor-launch-7_TIME1234", "gnome-shell/Welkinor/2041-21-0_TIME0" }) {
        auto const present = read_message_to_window(write_message(MessageToWindow { PresentMessage { token } }));
        ASSERT_FALSE(present.is_error());
        EXPECT_EQ(std::get<PresentMessage>(present.value()).startup_token, token);
    }
}

TEST(WindowMessages, RefusesWhatIsNotExactlyAMessage)
{
    struct Case {
        char const* body;
        char const* starts_with;
    };
    Case const to_core[] = {
        { "", "the message could not be read" },
        { "[1]", "the message is not an object" },
        { R"({"call":1,"call":2,"text":"{}"})", "the message could not be read" },
        { R"({"call":-1,"text":"{}"})", "\"call\" is not a count" },
        { R"({"call":"1","text":"{}"})", "\"call\" is not a count" },
        { R"({"call":1.5,"text":"{}"})", "\"call\" is not a count" },
        { R"({"call":1,"text":{}})", "\"text\" is not a text" },
        { R"({"call":1,"text":"{}","more":0})", "the message has 3 fields" },
        { R"({"call":1})", "the message has 1 fields" },
        { R"({"present":true})", "the message is of no known kind" },
        { "{\"call\":1,\"text\":\"\xff\"}", "the message could not be read" },
    };
    for (auto const& test : to_core) {
        auto const read = read_message_to_core(test.body);
        ASSERT_TRUE(read.is_error()) << test.body;
        EXPECT_TRUE(read.error().text.starts_with(test.starts_with)) << test.body << ": " << read.error().text;
    }
    Case const to_window[] = {
        { R"({"reply":1,"json":"{"})", "the reply is not JSON" },
        { R"({"reply":1,"json":"1","error":"x"})", "the message has 3 fields" },
        { R"({"reply":1})", "the message has 1 fields" },
        { R"({"event":"x","payload":"not json"})", "the event's payload is not JSON" },
        { R"({"event":1,"payload":"null"})", "\"event\" is not a text" },
        { R"({"present":false,"token":""})", "\"present\" is not true" },
        { R"({"present":true})", "the message has 1 fields" },
        { R"({"present":true,"token":7})", "\"token\" is not a text" },
        { R"({"call":1,"text":"{}"})", "the message is of no known kind" },
    };
    for (auto const& test : to_window) {
        auto const read = read_message_to_window(test.body);
        ASSERT_TRUE(read.is_error()) << test.body;
        EXPECT_TRUE(read.error().text.starts_with(test.starts_with)) << test.body << ": " << read.error().text;
    }
}

// --- the socket on the main loop ---

class ChannelPair : public ::testing::Test {
protected:
    ChannelPair()
    {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        m_channel = WindowChannel::open(
            ends[0], [this](std::string_view body) { m_received.emplace_back(body); },
            [this](std::string const& why) { m_closed.push_back(why); });
        m_peer = ends[1];
    }
    ~ChannelPair() override
    {
        if (m_peer >= 0)
            ::close(m_peer);
    }

    void write_peer(std::string const& bytes) { ASSERT_EQ(::write(m_peer, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

    std::shared_ptr<WindowChannel> m_channel;
    int m_peer { -1 };
    std::vector<std::string> m_received;
    std::vector<std::string> m_closed;
};

TEST_F(ChannelPair, LargeMessagesCrossInOrderBothWays)
{
    // Larger than a socket buffer: the sender has to wait for the reader, on the main loop.
    std::string const large(3 * 1024 * 1024, 'x');
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::vector<std::string> at_other_end;
    auto other = WindowChannel::open(
        ends[1], [&](std::string_view body) { at_other_end.emplace_back(body); }, [](std::string const&) { });
    auto near = WindowChannel::open(ends[0], [](std::string_view) { }, [](std::string const&) { });
    near->send("first");
    near->send(large);
    near->send("last");
    ASSERT_TRUE(wait_for([&] { return at_other_end.size() == 3; }));
    EXPECT_EQ(at_other_end[0], "first");
    EXPECT_EQ(at_other_end[1], large);
    EXPECT_EQ(at_other_end[2], "last");
}

TEST_F(ChannelPair, APeerThatEndsClosesTheChannelOnce)
{
    write_peer(frame("hello") + frame("bye"));
    ::close(m_peer);
    m_peer = -1;
    ASSERT_TRUE(wait_for([&] { return !m_closed.empty(); }));
    EXPECT_EQ(m_received, (std::vector<std::string> { "hello", "bye" }));
    EXPECT_EQ(m_closed, std::vector<std::string> { "the other end closed the channel" });
    EXPECT_FALSE(m_channel->is_open());
    // Sending to a closed channel is nothing, not a crash or a signal.
    m_channel->send("too late");
}

TEST_F(ChannelPair, AFrameAboveTheLimitCutsThePeerOff)
{
    write_peer(prefix(static_cast<std::uint32_t>(max_window_message + 1)));
    ASSERT_TRUE(wait_for([&] { return !m_closed.empty(); }));
    EXPECT_TRUE(m_closed.front().starts_with("the channel announced a message of")) << m_closed.front();
    // The peer sees its end closed.
    char byte;
    EXPECT_EQ(::read(m_peer, &byte, 1), 0);
}

TEST_F(ChannelPair, AMessageTooLargeToSendIsRefusedAndTheChannelCarriesOn)
{
    EXPECT_EQ(m_channel->send(std::string(max_window_message + 1, 'x')), ChannelSend::TooLarge);
    EXPECT_TRUE(m_channel->is_open());
    EXPECT_EQ(m_channel->send("after"), ChannelSend::Queued);
    // The peer gets only what fits, and the channel was never closed under it.
    std::string const expected = frame("after");
    std::string got(expected.size(), '\0');
    ASSERT_EQ(::read(m_peer, got.data(), got.size()), ssize_t(got.size()));
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(m_closed.empty());
}

// The window's side of page calls: a call too large for the channel is answered with an error at
// once and reported to the core; the calls after it travel as ever.
TEST_F(ChannelPair, APageCallTooLargeIsAnsweredWithAnErrorAndTheCoreIsTold)
{
    std::vector<std::pair<ReplyKind, std::string>> answers;
    auto const answer = [&](ReplyKind kind, std::string text) { answers.emplace_back(kind, std::move(text)); };
    PageCalls calls;
    std::string const big_text = R"({"cmd":"invoices_csv_preview","args":{"text":")" + std::string(max_window_message, 'a') + R"("}})";
    auto const big_size = write_message(MessageToCore { PageCallMessage { 1, big_text } }).size();
    calls.send(*m_channel, big_text, answer);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, ReplyKind::Failure);
    EXPECT_EQ(answers[0].second, call_too_large_text(big_size));
    EXPECT_TRUE(answers[0].second.starts_with("That is too much for the window to pass on at once")) << answers[0].second;

    calls.send(*m_channel, R"({"cmd":"core_info"})", answer);
    std::string const expected = frame(write_message(MessageToCore { CallRefusedMessage { big_size } }))
        + frame(write_message(MessageToCore { PageCallMessage { 2, R"({"cmd":"core_info"})" } }));
    std::string got(expected.size(), '\0');
    ASSERT_EQ(::read(m_peer, got.data(), got.size()), ssize_t(got.size()));
    EXPECT_EQ(got, expected);

    calls.answer(PageReplyMessage { 1, ReplyKind::Success, "{}" });
    calls.answer(PageReplyMessage { 2, ReplyKind::Success, R"({"version":"1"})" });
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], std::make_pair(ReplyKind::Success, std::string(R"({"version":"1"})")));
    EXPECT_TRUE(m_channel->is_open());
    EXPECT_TRUE(m_closed.empty());
}

TEST_F(ChannelPair, WritingToAPeerThatIsGoneClosesTheChannelWithoutASignal)
{
    ::close(m_peer);
    m_peer = -1;
    // Sent before the loop noticed the close: the write fails (EPIPE), the process lives on.
    m_channel->send("into the void");
    m_channel->send("and again");
    ASSERT_TRUE(wait_for([&] { return !m_closed.empty(); }));
    EXPECT_EQ(m_closed.size(), 1u);
}

// --- the core's side, against window programs that misbehave ---

class WindowProcessTest : public ::testing::Test {
protected:
    // A window program made of `script` (sh), with the channel on descriptor 3.
    std::filesystem::path window_program(std::string const& script)
    {
        auto const path = m_folder / "window";
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    // The bytes of `body` framed, as printf arguments an sh script can write.
    static std::string printf_frame(std::string const& body)
    {
        std::string octal;
        for (unsigned char const byte : frame(body))
            octal += fmt::format("\\{:03o}", byte);
        return octal;
    }

    std::unique_ptr<WindowProcess> start(std::string const& script)
    {
        return start(script, [](std::string_view text) { return json::OrderedJson { { "echo", std::string(text) } }; });
    }

    // The same with the replies made by `reply_to`.
    std::unique_ptr<WindowProcess> start(
        std::string const& script, std::function<json::OrderedJson(std::string_view)> reply_to)
    {
        auto process = std::make_unique<WindowProcess>(
            window_program(script),
            [this, reply_to](std::string_view text, ReplyChannel reply) {
                m_calls.emplace_back(text);
                reply.succeed(reply_to(text));
            },
            [this](std::string const& line) { m_logged.push_back(line); });
        EXPECT_FALSE(process->open_or_present().is_error());
        return process;
    }

    TempDir m_folder;
    std::vector<std::string> m_calls;
    std::vector<std::string> m_logged;
};

TEST_F(WindowProcessTest, CallsAreRoutedAndRepliesGoBackOverTheChannel)
{
    auto const out = m_folder / "received";
    std::string const call = write_message(MessageToCore { PageCallMessage { 7, R"({"cmd":"echo"})" } });
    auto process = start(fmt::format("printf '{}' >&3; exec cat <&3 >'{}'", printf_frame(call), out.string()));
    ASSERT_TRUE(wait_for([&] { return !m_calls.empty(); }));
    EXPECT_EQ(m_calls, std::vector<std::string> { R"({"cmd":"echo"})" });

    std::string const expected = frame(write_message(MessageToWindow { PageReplyMessage { 7, ReplyKind::Success, R"({"echo":"{\"cmd\":\"echo\"}"})" } }));
    ASSERT_TRUE(wait_for([&] { return read_file_bytes(out) == expected; })) << read_file_bytes(out);

    // Coming forward is a message to the running window, not a second process.
    auto const pid = process->pid();
    ASSERT_TRUE(pid);
    ASSERT_FALSE(process->open_or_present().is_error());
    EXPECT_EQ(process->pid(), pid);
    auto const with_present = expected + frame(write_message(MessageToWindow { PresentMessage {} }));
    ASSERT_TRUE(wait_for([&] { return read_file_bytes(out) == with_present; }));

    // Closing ends the window program.
    process->close();
    EXPECT_TRUE(wait_for([&] { return ::kill(static_cast<pid_t>(*pid), 0) != 0; }));
}

TEST_F(WindowProcessTest, WhatIsTooLargeForTheChannelEndsOnlyThatCallAndIsLogged)
{
    auto const out = m_folder / "received";
    std::string const refused = write_message(MessageToCore { CallRefusedMessage { 20000000 } });
    std::string const call = write_message(MessageToCore { PageCallMessage { 4, R"({"cmd":"invoices_overview"})" } });
    std::string const big(max_window_message, 'x');
    auto process = start(fmt::format("printf '{}{}' >&3; exec cat <&3 >'{}'", printf_frame(refused), printf_frame(call), out.string()),
        [&](std::string_view) { return json::OrderedJson { { "overdue", big } }; });
    auto const pid = process->pid();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(wait_for([&] { return m_logged.size() == 2; })) << m_logged.size();

    // The window was told of the answer it could not be given, and it is still the same window.
    auto const answer_size
        = write_message(MessageToWindow { page_reply(4, Reply { ReplyKind::Success, json::OrderedJson { { "overdue", big } } }) })
              .size();
    std::string const expected
        = frame(write_message(MessageToWindow { PageReplyMessage { 4, ReplyKind::Failure, answer_too_large_text(answer_size) } }));
    ASSERT_TRUE(wait_for([&] { return read_file_bytes(out) == expected; })) << read_file_bytes(out).substr(0, 200);
    EXPECT_EQ(m_logged[0], "the window could not pass on a page call of 20000000 bytes, more than the channel carries; the page was told");
    EXPECT_EQ(m_logged[1], fmt::format("the answer to a page call was {} bytes, more than the channel carries; the page "
                                       "was given an error instead",
                               answer_size));

    // An event that does not fit is dropped and logged; the window stays.
    process->emit("update-available", json::OrderedJson { { "notes", big } });
    EXPECT_EQ(m_logged.size(), 3u);
    EXPECT_EQ(process->pid(), pid);
    EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), 0);
    process->close();
}

TEST_F(WindowProcessTest, AKilledWindowIsForgottenAndOpenStartsANewOne)
{
    auto process = start("exec sleep 600");
    auto const first = process->pid();
    ASSERT_TRUE(first);
    ASSERT_EQ(::kill(static_cast<pid_t>(*first), SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return !process->pid(); }));
    // Reaped, not left a zombie.
    EXPECT_TRUE(wait_for([&] { return ::kill(static_cast<pid_t>(*first), 0) != 0; }));

    ASSERT_FALSE(process->open_or_present().is_error());
    auto const second = process->pid();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    process->close();
}

// The event's write is what finds the window gone, and the channel is let go of from inside it.
TEST_F(WindowProcessTest, AnEventToAWindowKilledUnnoticedFindsItGoneAndNothingElse)
{
    auto process = start("exec sleep 600");
    auto const pid = process->pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    // Dead, and its end of the channel closed with it (GLib may reap it on a thread of its own); the
    // main loop does not run meanwhile, so the core has not seen the close.
    ASSERT_TRUE(testing::wait_until([&] {
        auto const dead = static_cast<pid_t>(*pid);
        return is_zombie(dead) || ::kill(dead, 0) != 0;
    }, 20s));

    process->emit("jobs-changed", json::OrderedJson::object());
    EXPECT_FALSE(process->pid());
    EXPECT_EQ(m_logged, std::vector<std::string> { "the window process was cut off: the channel could not be written: Broken pipe" });
    process->close();
}

TEST_F(WindowProcessTest, AWindowThatDiesBeforeComingForwardIsReplaced)
{
    // This window never answers; the request to come forward is outstanding when it dies.
    auto process = start("exec sleep 600");
    ASSERT_FALSE(process->open_or_present().is_error());
    auto const first = process->pid();
    ASSERT_TRUE(first);
    ASSERT_EQ(::kill(static_cast<pid_t>(*first), SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return process->pid() && process->pid() != first; }));
    process->close();
}

TEST_F(WindowProcessTest, AWindowThatTalksNonsenseIsCutOffAndEnded)
{
    struct Case {
        char const* name;
        std::string bytes;
    };
    Case const cases[] = {
        { "not JSON", printf_frame("hello") },
        { "a message of no known kind", printf_frame(R"({"present":true})") },
        { "a frame too large", printf_frame("") .replace(0, 16, "\\377\\377\\377\\377") },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto process = start(fmt::format("printf '{}' >&3; exec sleep 600", test.bytes));
        auto const pid = process->pid();
        ASSERT_TRUE(pid);
        ASSERT_TRUE(wait_for([&] { return !process->pid(); }));
        EXPECT_TRUE(wait_for([&] { return ::kill(static_cast<pid_t>(*pid), 0) != 0; }));
        EXPECT_TRUE(m_calls.empty());
    }
}

TEST_F(WindowProcessTest, AWindowClosedAfterEveryRequestEndsAndOneClosedBeforeTheLatestStays)
{
    auto const closed = printf_frame(write_message(MessageToCore { WindowClosedMessage { 0 } }));
    auto const call = printf_frame(write_message(MessageToCore { PageCallMessage { 1, "{}" } }));
    // The window reports it closed having seen no request to come forward, while the core has
    // sent one: the window process stays, to open again when the request arrives. The call
    // after the report shows when the report has been read.
    auto process = start(fmt::format("printf '{}{}' >&3; exec sleep 600", closed, call));
    ASSERT_FALSE(process->open_or_present().is_error());
    auto const pid = process->pid();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(wait_for([&] { return m_calls.size() == 1; }));
    EXPECT_EQ(process->pid(), pid);
    process->close();

    // With every request seen, the report ends it.
    auto later = start(fmt::format("printf '{}' >&3; exec sleep 600", closed));
    auto const later_pid = later->pid();
    ASSERT_TRUE(later_pid);
    ASSERT_TRUE(wait_for([&] { return !later->pid(); }));
    EXPECT_TRUE(wait_for([&] { return ::kill(static_cast<pid_t>(*later_pid), 0) != 0; }));
}



// --- the window the launcher started, taken over by the core ---

// Starts `script` (sh) as the launcher starts the window program: a child of this process with
// its end of a new channel as descriptor 3. Returns the other end and the child's pid.
std::pair<int, pid_t> start_as_launcher(std::string const& script)
{
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    pid_t const pid = fork();
    if (pid == 0) {
        dup2(ends[1], 3);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(ends[1]);
    return { ends[0], pid };
}

std::optional<StartedWindow> take(std::string const& value)
{
    setenv(started_window_variable, value.c_str(), 1);
    auto taken = take_started_window();
    // Read once: nothing the core starts later inherits it.
    EXPECT_EQ(std::getenv(started_window_variable), nullptr);
    return taken;
}

bool is_open_descriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The core takes over only a running child of its own with a socket as its channel; anything else
// the variable may name is left alone (a channel whose window is gone is closed).
TEST(StartedWindow, OnlyARunningChildWithASocketIsTakenOver)
{
    EXPECT_FALSE(take(""));
    EXPECT_FALSE(take("garbage"));
    EXPECT_FALSE(take("1 1"));

    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    auto const [channel, pid] = start_as_launcher("exec sleep 600");
    EXPECT_FALSE(take(fmt::format("{} {}", pipe_ends[0], pid)));
    EXPECT_TRUE(is_open_descriptor(pipe_ends[0]));
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    EXPECT_FALSE(take(fmt::format("{} x", channel)));
    EXPECT_FALSE(take(fmt::format("{} {}", channel, getppid())));
    EXPECT_FALSE(is_open_descriptor(channel));

    auto const [other_channel, other_pid] = start_as_launcher("exec sleep 600");
    auto taken = take(fmt::format("{} {}", other_channel, other_pid));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->pid(), other_pid);
    EXPECT_EQ(taken->release_channel(), other_channel);
    ::close(other_channel);
    for (pid_t const child : { pid, other_pid }) {
        ::kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

// A start that goes no further ends the launcher's window before it returns: by then the process
// has ended and been reaped, also one that ignores SIGTERM (killed once the wait has passed).
TEST(StartedWindow, EndingItReturnsOnceTheProcessHasEndedAndBeenReaped)
{
    struct Case {
        char const* name;
        // Each says it is ready on the channel, so that SIGTERM finds it as the case describes.
        char const* script;
    };
    Case const cases[] = {
        { "ends on SIGTERM", "printf r >&3; exec sleep 600" },
        { "ignores SIGTERM", "trap '' TERM; printf r >&3; exec sleep 600" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto const [channel, pid] = start_as_launcher(test.script);
        char ready = 0;
        ASSERT_EQ(::read(channel, &ready, 1), 1);
        auto started = take(fmt::format("{} {}", channel, pid));
        ASSERT_TRUE(started);
        auto ending = std::async(std::launch::async,
            [window = std::move(*started)]() mutable { end_started_window(std::move(window), 100ms); });
        bool const returned = ending.wait_for(20s) == std::future_status::ready;
        // A wait without a bound is a failure here, not a test that hangs.
        if (!returned)
            ::kill(pid, SIGKILL);
        ending.get();
        EXPECT_TRUE(returned);
        // No longer a child of this process, not even a zombie.
        errno = 0;
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST_F(WindowProcessTest, TheLaunchersWindowIsAskedToShowWithTheTokenAndIsReapedWhenItEnds)
{
    auto const out = m_folder / "received";
    auto const [channel, pid] = start_as_launcher(fmt::format("exec cat <&3 >'{}'", out.string()));
    auto started = take(fmt::format("{} {}", channel, pid));
    ASSERT_TRUE(started);
    WindowProcess process(window_program("exit 1"), [](std::string_view, ReplyChannel) {},
        [this](std::string const& line) { m_logged.push_back(line); });
    process.take_over(std::move(*started), "launch-token_TIME5");

    std::string const expected = frame(write_message(MessageToWindow { PresentMessage { "launch-token_TIME5" } }));
    ASSERT_TRUE(wait_for([&] { return read_file_bytes(out) == expected; })) << read_file_bytes(out);
    EXPECT_EQ(process.pid(), pid);
    process.close();
    // Ended and reaped, not left a zombie.
    EXPECT_TRUE(wait_for([&, pid = pid] { return ::kill(pid, 0) != 0; }));
    EXPECT_TRUE(m_logged.empty());
}

TEST_F(WindowProcessTest, ALaunchersWindowThatDiedBeforeTheTakeOverIsReplaced)
{
    auto const [channel, pid] = start_as_launcher("exec sleep 600");
    auto started = take(fmt::format("{} {}", channel, pid));
    ASSERT_TRUE(started);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Dead (a zombie until reaped) by the time the core asks it to show.
    ASSERT_TRUE(wait_for([&, pid = pid] { return is_zombie(pid); }));
    auto const out = m_folder / "replacement";
    WindowProcess process(window_program(fmt::format("exec cat <&3 >'{}'", out.string())), [](std::string_view, ReplyChannel) {},
        [this](std::string const& line) { m_logged.push_back(line); });
    process.take_over(std::move(*started), "launch-token_TIME6");

    ASSERT_TRUE(wait_for([&, pid = pid] { return process.pid() && process.pid() != pid; }));
    EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(out); }));
    EXPECT_TRUE(wait_for([&, pid = pid] { return ::kill(pid, 0) != 0; }));
    process.close();
}

}
}
