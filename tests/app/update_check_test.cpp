// The daily update check against a recording manifest server, the version comparison, and the
// update_status and update_open commands through the command table.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/dispatch.h"
#include "app/update_check.h"
#include "app/update_state.h"
#include "fake_application.h"
#include "support/http_test_server.h"
#include "support/run_task.h"
#include "support/tcp_test_peers.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::FakeApplication;
using testing::make_invocation;
using testing::ReplyRecorder;
using testing::ScriptedReply;

// The largest value a version piece can be read as. One more overflows, and that piece reads as 0.
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

TEST(ParseVersion, ReadsEachPieceOrCountsItAsZero)
{
    struct Case {
        std::string text;
        std::vector<std::uint64_t> numbers;
    };
    // Each dot-separated piece becomes one number. Whitespace around it is trimmed, including
    // non-ASCII spaces, and one leading plus is allowed. A prefix, a suffix, a second sign, inner
    // space, a hex form, a non-ASCII digit or a value past max_u64 makes that piece 0. An empty
    // piece is 0 too, so "1..2." gives 1,0,2,0 and "" gives a single 0.
    std::vector<Case> const cases {
        { "0.1.0", { 0, 1, 0 } },
        { "0.2", { 0, 2 } },
        { " 0 . 2 ", { 0, 2 } },
        { "\t1\n.\u00a02\u2003", { 1, 2 } },
        { "+3.+4", { 3, 4 } },
        { "1.0.0-beta", { 1, 0, 0 } },
        { "v2.0", { 0, 0 } },
        { "++3.-1.-0", { 0, 0, 0 } },
        { "+", { 0 } },
        { "", { 0 } },
        { "1..2.", { 1, 0, 2, 0 } },
        { "2 3.4x.0x10", { 0, 0, 0 } },
        { "18446744073709551615.18446744073709551616", { max_u64, 0 } },
        { "007.\u0661", { 7, 0 } },
    };
    // The input is printed in quotes, so cases that differ only in whitespace can be told apart.
    for (auto const& entry : cases)
        EXPECT_EQ(parse_version(entry.text), entry.numbers) << '"' << entry.text << '"';
}

TEST(IsNewerVersion, FirstDifferingNumberDecides)
{
    struct Case {
        std::string candidate;
        std::string current;
        bool newer;
    };
    std::vector<Case> const cases {
        { "0.1.1", "0.1.0", true },
        { "0.2", "0.1.0", true },
        { "0.1.0.1", "0.1.0", true },
        { "0.1.0", "0.1.0", false },
        { "0.1", "0.1.0", false },
        { "0.1.0.0", "0.1", false },
        { "0.0.9", "0.1.0", false },
        { "1.0.0-beta", "0.9.0", true },
        { "0.1.1-beta", "0.1.0", false },
        { "v2.0", "0.1.0", false },
        { " 0 . 2 ", "0.1.0", true },
        { "0.10", "0.9", true },
        // Compared as unsigned numbers: a value above the signed range is still the larger.
        { "18446744073709551615", "9223372036854775807", true },
        { "9223372036854775807", "18446744073709551615", false },
    };
    // Both texts are printed in the failure message, since each case is decided by a pair of
    // versions.
    for (auto const& entry : cases)
        EXPECT_EQ(is_newer_version(entry.candidate, entry.current), entry.newer)
            << '"' << entry.candidate << "\" against \"" << entry.current << '"';
}

TEST(UpdateAddresses, DownloadPageAndManifestAreOnTheMakersHttpsHost)
{
    auto const page = download_page_address();
    EXPECT_TRUE(page.starts_with("https://")) << page;
    EXPECT_TRUE(page.ends_with("/download/linux")) << page;
    // No doubled slash: the host part and the path are joined with exactly one slash.
    EXPECT_EQ(page.find("//download"), std::string::npos) << page;

    ::unsetenv("WELKINOR_LATEST_URL");
    auto const manifest = manifest_address_from_environment();
    // With the variable unset, the manifest address comes from the page address: the trailing
    // "linux" is replaced with "latest.json", so ".../download/linux" becomes
    // ".../download/latest.json".
    EXPECT_EQ(manifest, page.substr(0, page.size() - std::string_view("linux").size()) + "latest.json");

    // Set, it is used as it is; set but empty, too (every check then fails at once).
    for (std::string const chosen : { "http://127.0.0.1:9/latest.json", "not an address", "" }) {
        ::setenv("WELKINOR_LATEST_URL", chosen.c_str(), 1);
        EXPECT_EQ(manifest_address_from_environment(), chosen);
    }
    ::unsetenv("WELKINOR_LATEST_URL");
}

class UpdateCheckTest : public ::testing::Test {
protected:
    // Registering the fixture's state lets commands dispatched through app find it.
    void SetUp() override { app.state().manage(state); }

    // Runs the check on the application runtime with a 30 s cap on the task. A task that does not
    // finish reads as nothing found, the same as a check that finds no newer version.
    std::optional<UpdateInfo> check(std::string address, UpdateCheckOptions options = {})
    {
        auto outcome = testing::run_task(app.runtime(), check_for_update(app, state, std::move(address), std::move(options)), 30s);
        return outcome ? *outcome : std::nullopt;
    }

    // Aims the check at the scripted server's manifest path, with a 5 s request limit unless a
    // test passes a shorter one.
    std::optional<UpdateInfo> check_server(std::chrono::milliseconds time_limit = 5s)
    {
        return check(server.url("/download/latest.json"), { .time_limit = time_limit });
    }

    // Dispatches the named command with an empty JSON object as its argument. The recorded text
    // starts with "ok: " or "error: ".
    std::string call(std::string name)
    {
        ReplyRecorder recorder;
        EXPECT_TRUE(invoke_handler(app, make_invocation(name, "{}", recorder))) << name;
        return recorder.text();
    }

    // Takes the same lock as the opener and returns a copy, so the list is not read while a launch
    // is adding to it.
    std::vector<std::string> launched() const
    {
        std::scoped_lock lock(m_launch->mutex);
        return m_launch->uris;
    }

    // From now on, every launch still records its address but answers with this error.
    void fail_launches() { m_launch->failure = Error { "no browser was found" }; }

    // An UpdateInfo as the check builds one: the version found, the running "0.1.0" and the
    // download page.
    static UpdateInfo found(std::string version)
    {
        return { std::move(version), "0.1.0", download_page_address() };
    }

    // The reply text update_status gives for info. In fmt, the doubled braces stand for literal
    // braces.
    static std::string status_reply(UpdateInfo const& info)
    {
        return fmt::format(R"(ok: {{"version":"{}","current":"{}","url":"{}"}})", info.version, info.current, info.url);
    }

    static json::OrderedJson event_payload(UpdateInfo const& info)
    {
        return { { "version", info.version }, { "current", info.current }, { "url", info.url } };
    }

    // Shared by pointer with the opener lambda, so the lambda holds its own reference instead of
    // capturing the fixture.
    struct Launches {
        std::mutex mutex;
        std::vector<std::string> uris;
        std::optional<Error> failure;
    };
    std::shared_ptr<Launches> m_launch = std::make_shared<Launches>();

    testing::HttpTestServer server;
    // Records each address, then answers with the configured failure if there is one, or success
    // otherwise.
    std::shared_ptr<UpdateState> state = make_update_state("0.1.0", LinkOpener([launch = m_launch](std::string const& uri) -> Result<void> {
        std::scoped_lock lock(launch->mutex);
        launch->uris.push_back(uri);
        if (launch->failure)
            return *launch->failure;
        return ok();
    }));
    // Last: its runtime stops first, so no check outlives the server or the state it uses.
    FakeApplication app;
};

TEST_F(UpdateCheckTest, NewerVersionIsRememberedAnnouncedAndReported)
{
    // Before any check has found anything, update_status answers null.
    EXPECT_EQ(call("update_status"), "ok: null");

    // The extra field and the header do not matter; only the version string decides.
    server.script({ 200, { { "Content-Type", "application/json" } }, R"({"version":"0.2.0","notes":["ignored"]})" });
    auto const info = check_server();

    auto const expected = found("0.2.0");
    EXPECT_EQ(info, expected);
    EXPECT_EQ(state->latest.get(), expected);

    // Exactly one event is emitted for the one newer version found.
    auto const events = app.emitted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "update-available");
    EXPECT_EQ(events[0].payload, event_payload(expected));

    EXPECT_EQ(call("update_status"), status_reply(expected));

    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/download/latest.json");
    // The User-Agent header carries the running version, not the one found.
    EXPECT_EQ(requests[0].header("User-Agent"), "Welkinor/0.1.0");
    EXPECT_EQ(requests[0].body, "");
}

TEST_F(UpdateCheckTest, VersionTextIsKeptExactlyAsTheManifestWroteIt)
{
    // Whitespace is trimmed only to compare versions. The original text, spaces included, is what
    // gets stored and reported.
    server.script({ 200, {}, R"({"version":" 0 . 2 "})" });
    EXPECT_EQ(check_server(), found(" 0 . 2 "));
    EXPECT_EQ(call("update_status"), status_reply(found(" 0 . 2 ")));
}

TEST_F(UpdateCheckTest, ManifestsThatNameNoNewerVersionChangeNothing)
{
    struct Case {
        std::string what;
        ScriptedReply reply;
    };
    // Each case either names a version that is not newer, or is not a 200 reply carrying a single
    // well-formed object with a string version.
    std::vector<Case> const cases {
        { "same version", { 200, {}, R"({"version":"0.1.0"})" } },
        { "same version, shorter", { 200, {}, R"({"version":"0.1"})" } },
        { "older version", { 200, {}, R"({"version":"0.0.9"})" } },
        { "suffix on the last piece", { 200, {}, R"({"version":"0.1.1-beta"})" } },
        { "not JSON", { 200, {}, "<html>0.2.0</html>" } },
        { "cut short", { 200, {}, R"({"version":"0.2.0")" } },
        { "empty body", { 200, {}, "" } },
        { "no version", { 200, {}, R"({"latest":"0.2.0"})" } },
        { "version a number", { 200, {}, R"({"version":2})" } },
        { "version null", { 200, {}, R"({"version":null})" } },
        { "version twice", { 200, {}, R"({"version":"0.2.0","version":"0.3.0"})" } },
        { "text after the value", { 200, {}, R"({"version":"0.2.0"} x)" } },
        { "not an object", { 200, {}, R"(["0.2.0"])" } },
        { "not found", { 404, {}, R"({"version":"0.2.0"})" } },
        { "server error", { 500, {}, R"({"version":"0.2.0"})" } },
        { "redirect", { 302, { { "Location", "/elsewhere.json" } }, R"({"version":"0.2.0"})" } },
    };
    // One server serves every case in turn, one scripted reply per request.
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.what);
        server.script(entry.reply);
        EXPECT_EQ(check_server(), std::nullopt);
        EXPECT_EQ(state->latest.get(), std::nullopt);
    }
    // Exactly one request per case. A followed redirect would have added a second request, so the
    // redirect was not followed.
    EXPECT_EQ(server.requests().size(), cases.size());
    EXPECT_TRUE(app.emitted().empty());
    EXPECT_EQ(call("update_status"), "ok: null");
}

TEST_F(UpdateCheckTest, UnreachableManifestChangesNothing)
{
    // Answers after the injected limit: the request went out, the check gave up.
    server.script({ 200, {}, R"({"version":"0.2.0"})", 20s });
    // The 300 ms limit ends the check long before the scripted 20 s delay is over.
    EXPECT_EQ(check_server(300ms), std::nullopt);
    EXPECT_EQ(server.requests().size(), 1u);

    testing::SilentListener silent;
    // A listener that sends nothing, a closed port, an address that cannot be parsed and a
    // non-HTTP scheme all end the same way: nothing is found, and no state changes.
    EXPECT_EQ(check(fmt::format("http://127.0.0.1:{}/latest.json", silent.port()), { .time_limit = 300ms }), std::nullopt);
    EXPECT_EQ(check(fmt::format("http://127.0.0.1:{}/latest.json", testing::closed_port())), std::nullopt);
    EXPECT_EQ(check("not an address"), std::nullopt);
    EXPECT_EQ(check("file:///etc/passwd"), std::nullopt);

    EXPECT_EQ(state->latest.get(), std::nullopt);
    EXPECT_TRUE(app.emitted().empty());
}

TEST_F(UpdateCheckTest, EmptyAddressMakesNoRequest)
{
    server.script({ 200, {}, R"({"version":"0.2.0"})" });
    // An empty address stops the check before any connection is made. connections() counts
    // connections, not just complete requests.
    EXPECT_EQ(check(""), std::nullopt);
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(state->latest.get(), std::nullopt);
    EXPECT_TRUE(app.emitted().empty());
}

TEST_F(UpdateCheckTest, LaterFindingsReplaceButNeverClearTheNewerVersion)
{
    // The five replies are used in order by the five checks below.
    server.script({ 200, {}, R"({"version":"0.2.0"})" });
    server.script({ 200, {}, R"({"version":"0.0.5"})" });
    server.script({ 404, {}, "" });
    server.script({ 200, {}, R"({"version":"0.2.0"})" });
    server.script({ 200, {}, R"({"version":"0.1.5"})" });

    EXPECT_EQ(check_server(), found("0.2.0"));
    // An older version and a 404 both find nothing, and both leave the earlier finding in place.
    EXPECT_EQ(check_server(), std::nullopt);
    EXPECT_EQ(check_server(), std::nullopt);
    EXPECT_EQ(call("update_status"), status_reply(found("0.2.0")));
    // Found again: announced again.
    EXPECT_EQ(check_server(), found("0.2.0"));
    // Each manifest is measured against the running version, not against an earlier finding.
    EXPECT_EQ(check_server(), found("0.1.5"));
    EXPECT_EQ(call("update_status"), status_reply(found("0.1.5")));

    auto const events = app.emitted();
    // The two checks that found nothing emitted nothing, and each finding emitted once.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].payload, event_payload(found("0.2.0")));
    EXPECT_EQ(events[1].payload, event_payload(found("0.2.0")));
    EXPECT_EQ(events[2].payload, event_payload(found("0.1.5")));
}

TEST_F(UpdateCheckTest, ManifestOverHttpsIsReadWithTheServerCertificateChecked)
{
    testing::TestCertificates certificates;
    ASSERT_TRUE(certificates.made()) << "openssl could not make the test certificates";
    // The server presents the test identity. The client trusts it only when the options add the
    // test CA.
    testing::HttpTestServer tls_server(certificates.identity());
    tls_server.script({ 200, {}, R"({"version":"0.2.0"})" });
    tls_server.script({ 200, {}, R"({"version":"0.2.0"})" });
    auto const address = fmt::format("https://localhost:{}/download/latest.json", tls_server.port());

    // Without the test CA the certificate is not trusted and nothing is read.
    EXPECT_EQ(check(address), std::nullopt);
    // The handshake fails before any request is read, so the server logs none.
    EXPECT_TRUE(tls_server.requests().empty());
    EXPECT_TRUE(app.emitted().empty());

    EXPECT_EQ(check(address, { .http = { certificates.ca() } }), found("0.2.0"));
    EXPECT_EQ(tls_server.requests().size(), 1u);
    EXPECT_EQ(app.emitted().size(), 1u);
}

TEST_F(UpdateCheckTest, OpenShowsTheDownloadPageOfTheNewerVersion)
{
    // With nothing found, update_open refuses and launches nothing.
    EXPECT_EQ(call("update_open"), R"(error: "No newer version is known.")");
    EXPECT_TRUE(launched().empty());

    server.script({ 200, {}, R"({"version":"0.2.0"})" });
    ASSERT_TRUE(check_server());
    EXPECT_EQ(call("update_open"), "ok: null");
    EXPECT_EQ(launched(), std::vector<std::string> { download_page_address() });

    fail_launches();
    // An opener failure comes back with the prefix "could not open your browser: ".
    EXPECT_EQ(call("update_open"), R"(error: "could not open your browser: no browser was found")");
}

TEST_F(UpdateCheckTest, OpenRefusesAnAddressThatIsNotAWebPage)
{
    // A non-web scheme, a script scheme and an address containing a space are all refused before
    // the opener runs, so the launch list stays empty.
    for (std::string const address : { "file:///etc/passwd", "javascript:alert(1)", "https://example.com/a b" }) {
        SCOPED_TRACE(address);
        state->latest.set(UpdateInfo { "0.2.0", "0.1.0", address });
        auto const reply = call("update_open");
        EXPECT_TRUE(reply.starts_with(R"(error: "could not open your browser: )")) << reply;
    }
    EXPECT_TRUE(launched().empty());
}

TEST_F(UpdateCheckTest, CommandsNeedTheUpdateState)
{
    // This second application manages no update state at all.
    FakeApplication bare;
    for (std::string const name : { "update_status", "update_open" }) {
        ReplyRecorder recorder;
        ASSERT_TRUE(invoke_handler(bare, make_invocation(name, "{}", recorder)));
        // The dispatch error names the missing state field and the command that needed it.
        EXPECT_EQ(recorder.text(), fmt::format(R"(error: "state not managed for field `u` on command `{}`")", name));
    }
}

TEST_F(UpdateCheckTest, LoopChecksAtStartWithoutWaitingForTheInterval)
{
    server.script({ 200, {}, R"({"version":"0.2.0"})" });
    // The interval is an hour, so one request arriving within 10 s shows that the first check runs
    // right away.
    start_update_check(app, state, server.url("/download/latest.json"), { .time_limit = 5s, .interval = 1h });
    EXPECT_TRUE(testing::wait_until([&] { return app.emitted().size() == 1; }, 10s));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(UpdateCheckTest, LoopWaitsTheIntervalAfterEachCheckWhateverItsOutcome)
{
    auto constexpr interval = 300ms;
    // The replies in order: a 404, a newer version, then an older one.
    server.script({ 404, {}, "" });
    server.script({ 200, {}, R"({"version":"0.2.0"})" });
    server.script({ 200, {}, R"({"version":"0.0.1"})" });

    auto const started = std::chrono::steady_clock::now();
    start_update_check(app, state, server.url("/download/latest.json"), { .time_limit = 5s, .interval = interval });
    ASSERT_TRUE(testing::wait_until([&] { return server.requests().size() >= 3; }, 20s));
    // Two full waits lie between the first check and the third.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * interval);

    // The older third reply did not clear what the second found, and only the second emitted an
    // event.
    EXPECT_EQ(state->latest.get(), found("0.2.0"));
    auto const events = app.emitted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, event_payload(found("0.2.0")));
}

}
}
