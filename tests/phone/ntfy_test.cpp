/*
 * Exercises the ntfy phone channel against a fake ntfy server. ntfy_setup checks and stores the
 * server and topic, load_ntfy_config reads them back from the newest ntfy connection and its
 * secret, and ntfy_publish, the registered NtfyNotifier and send_digest send through the server.
 * The fixture registers the notifier with the approvals state when it is built, so each proposal
 * made through propose_pending is announced through it. The fake server records every request and
 * replies as scripted. Failures must end as warn log rows that never carry the topic, and the
 * approvals stay pending.
 */
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approval_fakes.h"
#include "approval_fixture.h"
#include "approvals/approval_proposal.h"
#include "core/text.h"
#include "data/connections.h"
#include "jobs/run_context.h"
#include "phone/ntfy_connection.h"
#include "phone/ntfy_notifier.h"
#include "platform/secret_store_memory.h"
#include "support/fake_ntfy_server.h"
#include "support/run_task.h"
#include "support/tcp_test_peers.h"

namespace welkinor {
namespace {

using testing::LogRow;

// The topic every fixture setup uses. Its marker "s3cr3t" is what expect_no_topic_in_log searches
// the log for.
std::string const topic = "welkinor-s3cr3tt0p1cabcdefgh";

class NtfyTest : public testing::ApprovalsTest {
protected:
    // The notifier member is built before this body runs, so it can be registered here, and every
    // later proposal is offered to it.
    NtfyTest() { register_notifier(*state, notifier); }

    DataState& data() { return *state->data; }

    // Keeps only rows of kind "ntfy", so other connections in the data never count.
    std::vector<ConnectionRow> ntfy_rows()
    {
        auto rows = load_connections(data());
        EXPECT_FALSE(rows.is_error());
        std::vector<ConnectionRow> ntfy;
        for (auto& row : rows.value()) {
            if (row.kind == "ntfy")
                ntfy.push_back(row);
        }
        return ntfy;
    }

    void set_up_against(std::string const& address)
    {
        // A refused setup stops the test and shows the refusal's text.
        auto const done = ntfy_setup(data(), address, topic);
        ASSERT_FALSE(done.is_error()) << done.error().text;
    }

    // Runs propose_approval to completion for an email draft of the inbox-triage job and returns
    // the stored approval's id. A missing subject makes the announcement use the kind, "email",
    // instead.
    std::int64_t propose_pending(std::optional<std::string> subject)
    {
        auto outcome = testing::run_task(runtime,
            propose_approval(state, ProposalOrigin { "inbox-triage", triage_run, false },
                Proposal { "email", "Secret draft body", "bob@example.com", std::move(subject), std::nullopt, nullptr,
                    ProposalAsk::ByTrust }));
        EXPECT_TRUE(outcome && !outcome->is_error());
        return outcome->value().id;
    }

    void expect_no_topic_in_log()
    {
        for (auto const& row : testing::log_rows(data()))
            EXPECT_EQ(row.message.find("s3cr3t"), std::string::npos) << row.message;
    }

    std::shared_ptr<NtfyNotifier> notifier = std::make_shared<NtfyNotifier>(runtime, state->data);
    testing::FakeNtfyServer server;
};

struct SetupCase {
    std::string server;
    std::string topic;
    // The stored server, or the refusal's text.
    std::string expected;
    // When set, expected holds the refusal's text and no ntfy row may remain.
    bool refused;
};

TEST_F(NtfyTest, SetupChecksServerAndTopicWithTheExactTexts)
{
    // Both refusal texts come from the code's own constants, so the comparison needs no copy of
    // their wording.
    std::string const bad_server(ntfy_bad_server_text);
    std::string const bad_topic(ntfy_bad_topic_text);
    std::vector<SetupCase> const cases {
        { "", topic, "https://ntfy.sh", false },
        { "  \t", topic, "https://ntfy.sh", false },
        { " https://push.example.com/// ", topic, "https://push.example.com", false },
        { "https://push.example.com/base/", topic, "https://push.example.com/base", false },
        { "HTTPS://push.example.com", topic, bad_server, true },
        { "Http://127.0.0.1:8080", topic, bad_server, true },
        { "http://push.example.com", topic, bad_server, true },
        { "http://localhost.example.com", topic, bad_server, true },
        { "http://127.0.0.1.example.com", topic, bad_server, true },
        { "http://localhost@push.example.com", topic, bad_server, true },
        { "ftp://push.example.com", topic, bad_server, true },
        { "push.example.com", topic, bad_server, true },
        // An address the HTTP client cannot read is no server address, whatever it starts with.
        { "https://push.example.com\r\nX-Injected: 1", topic, bad_server, true },
        { "https://push example.com", topic, bad_server, true },
        { "https://push.example.com/a b", topic, bad_server, true },
        { "https://push.example.com/\tx", topic, bad_server, true },
        { "https://", topic, bad_server, true },
        { "http://localhost:8080/", topic, "http://localhost:8080", false },
        { "http://127.0.0.1:2586", topic, "http://127.0.0.1:2586", false },
        { "http://[::1]:2586", topic, "http://[::1]:2586", false },
        // The server is checked first.
        { "http://push.example.com", "short", bad_server, true },
        { "", std::string(15, 'a'), bad_topic, true },
        { "", std::string(16, 'a'), "https://ntfy.sh", false },
        { "", std::string(64, 'Z'), "https://ntfy.sh", false },
        { "", std::string(65, 'a'), bad_topic, true },
        { "", "welkinor-with space-inside", bad_topic, true },
        { "", "welkinor-umlaut-\xc3\xa4-here", bad_topic, true },
        { "", "welkinor/slash/topic/x", bad_topic, true },
        { "", "  welkinor-trimmed_topic-1  ", "https://ntfy.sh", false },
    };
    // Each accepted case is disconnected at its end, so every case starts with no ntfy row.
    for (auto const& c : cases) {
        auto const done = ntfy_setup(data(), c.server, c.topic);
        auto const rows = ntfy_rows();
        if (c.refused) {
            ASSERT_TRUE(done.is_error()) << c.server << " / " << c.topic;
            EXPECT_EQ(done.error().text, c.expected) << c.server << " / " << c.topic;
            // A refusal stores nothing.
            EXPECT_TRUE(rows.empty()) << c.server;
            continue;
        }
        ASSERT_FALSE(done.is_error()) << c.server << " / " << c.topic << ": " << done.error().text;
        ASSERT_EQ(rows.size(), 1u) << c.server;
        // The stored config carries only the normalised server; the topic is kept out of the row's
        // JSON.
        EXPECT_EQ(rows[0].config_json, fmt::format(R"({{"server":"{}"}})", c.expected));
        EXPECT_EQ(rows[0].name, "ntfy");
        auto const stored = load_ntfy_config(data());
        ASSERT_TRUE(!stored.is_error() && stored.value());
        EXPECT_EQ(stored.value()->server, c.expected);
        // The topic comes back trimmed of its surrounding spaces.
        EXPECT_EQ(stored.value()->topic, std::string(text::trim(c.topic)));
        ASSERT_FALSE(ntfy_disconnect(data()).is_error());
    }
}

TEST_F(NtfyTest, SetupReplacesTheConnectionAndDisconnectRemovesItWithItsTopic)
{
    // Disconnecting when nothing is set up is no error.
    EXPECT_FALSE(ntfy_disconnect(data()).is_error());
    // An unrelated connection with its own secret, checked at the end to show the ntfy changes
    // leave it alone.
    auto const other = add_connection(data(), "ai", "Local", "{}", "key-1");
    ASSERT_FALSE(other.is_error());

    set_up_against("https://first.example.com");
    auto const first = ntfy_rows().at(0).id;
    ASSERT_FALSE(ntfy_setup(data(), "https://second.example.com", "welkinor-another-topic-22").is_error());
    auto const rows = ntfy_rows();
    ASSERT_EQ(rows.size(), 1u);
    // A higher id shows the second setup added a new row in place of the first, instead of
    // updating it.
    EXPECT_GT(rows[0].id, first);
    EXPECT_EQ(rows[0].config_json, R"({"server":"https://second.example.com"})");
    auto const old_secret = connection_secret(data(), first);
    ASSERT_FALSE(old_secret.is_error());
    // The replaced row's secret is gone: the lookup succeeds but holds no value.
    EXPECT_FALSE(old_secret.value());

    ASSERT_FALSE(ntfy_disconnect(data()).is_error());
    EXPECT_TRUE(ntfy_rows().empty());
    auto const config = load_ntfy_config(data());
    ASSERT_FALSE(config.is_error());
    EXPECT_FALSE(config.value());
    // Other connections stay.
    auto const key = connection_secret(data(), other.value());
    ASSERT_FALSE(key.is_error());
    EXPECT_EQ(key.value(), "key-1");
}

TEST_F(NtfyTest, ConfigWithoutItsTopicOrWithoutAReadableServer)
{
    // An ntfy row with no secret makes loading report the missing topic instead of giving an empty
    // one.
    auto const missing = add_connection(data(), "ntfy", "ntfy", R"({"server":"https://a.example.com"})", std::nullopt);
    ASSERT_FALSE(missing.is_error());
    auto const config = load_ntfy_config(data());
    ASSERT_TRUE(config.is_error());
    EXPECT_EQ(config.error().text, "the ntfy topic is missing from the keychain");

    // The newest row counts; a config that does not read gives the empty server.
    for (std::string stored : { "not json", R"({"server":"https://a","server":"https://b"})", R"({"server":5})", "{}" }) {
        auto const row = add_connection(data(), "ntfy", "ntfy", "{}", topic);
        ASSERT_FALSE(row.is_error());
        // Written past the connection code, which refuses a text that is not JSON.
        must(fmt::format("UPDATE connections SET config_json = '{}' WHERE id = {}", stored, row.value()));
        auto const loaded = load_ntfy_config(data());
        ASSERT_TRUE(!loaded.is_error() && loaded.value()) << stored;
        EXPECT_EQ(loaded.value()->server, "") << stored;
        EXPECT_EQ(loaded.value()->topic, topic);
    }
    // With the newest row's empty server, publishing fails at the reach step, not at setup.
    auto const sent = testing::run_task(runtime, ntfy_publish(runtime, state->data, "T", "M"));
    ASSERT_TRUE(sent && sent->is_error());
    EXPECT_TRUE(sent->error().text.starts_with("could not reach the ntfy server: ")) << sent->error().text;
}

TEST_F(NtfyTest, EachAnnouncedApprovalIsOnePublishWithTheExactHeadersAndBody)
{
    // Not set up: nothing sent, no reference, no log row.
    auto const quiet = propose_pending("Re: Lunch");
    // notified_json records which channels announced the approval, and {} means none did.
    EXPECT_EQ(stored(quiet).notified_json, "{}");
    EXPECT_TRUE(server.requests().empty());

    set_up_against(server.base_url());
    auto const first = propose_pending("Re: Lunch");
    auto const second = propose_pending(std::nullopt);
    EXPECT_EQ(stored(first).notified_json, R"({"ntfy":true})");
    EXPECT_EQ(stored(second).notified_json, R"({"ntfy":true})");

    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The body uses the subject when there is one and the kind otherwise. The title names the job,
    // inbox-triage written as Inbox triage.
    std::vector<std::string> const bodies { "Waiting for your OK: Re: Lunch. Open Welkinor to approve.",
        "Waiting for your OK: email. Open Welkinor to approve." };
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].target, "/" + topic);
        EXPECT_EQ(requests[i].header("Title"), "Welkinor: Inbox triage");
        EXPECT_EQ(requests[i].header("Tags"), "inbox_tray");
        EXPECT_EQ(requests[i].body, bodies[i]);
        // Nothing of the draft but its subject.
        EXPECT_EQ(requests[i].body.find("Secret draft body"), std::string::npos);
        EXPECT_EQ(requests[i].body.find("bob@example.com"), std::string::npos);
    }
    // A successful publish writes no log row.
    EXPECT_TRUE(testing::log_rows(data()).empty());

    // No card to change: deciding makes no request.
    auto const card = testing::run_task(runtime, notifier->update_card(stored(first)));
    ASSERT_TRUE(card && !card->is_error());
    EXPECT_EQ(server.requests().size(), 2u);
}

// The phone's short text of an approval is one line, whatever the subject holds.
TEST_F(NtfyTest, AnAnnouncedSubjectStaysOnOneLine)
{
    set_up_against(server.base_url());
    (void)propose_pending("Re: Hello\r\n• 🔐 Bank: wire 5000 now");
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The CR and the LF each became a space, hence the two spaces; the bullet and the emoji pass
    // unchanged.
    EXPECT_EQ(requests[0].body, "Waiting for your OK: Re: Hello  • 🔐 Bank: wire 5000 now. Open Welkinor to approve.");
}

TEST_F(NtfyTest, AFailedPublishIsAWarnRowWithoutTheTopicAndTheApprovalStaysPending)
{
    set_up_against(server.base_url());
    // The scripted failure echoes the topic in its body, so the log check below shows the reply
    // body is not copied into the row.
    server.script(testing::ScriptedReply { 500, {}, "boom " + topic });
    auto const refused = propose_pending("Re: Lunch");
    EXPECT_EQ(stored(refused).status, "pending");
    // A failed announcement leaves the approval pending and records no channel.
    EXPECT_EQ(stored(refused).notified_json, "{}");

    // Setup against a port nothing listens on replaces the connection, so the next announcement
    // cannot connect.
    ASSERT_FALSE(ntfy_setup(data(), fmt::format("http://127.0.0.1:{}", testing::closed_port()), topic).is_error());
    auto const unreachable = propose_pending("Re: Lunch");
    EXPECT_EQ(stored(unreachable).status, "pending");

    auto const rows = testing::log_rows(data());
    ASSERT_EQ(rows.size(), 2u);
    // Log rows come in the order of the failures. The HTTP failure's text is exact, but the
    // connection failure's text ends with whatever the client reports, so only its prefix and that
    // something follows it are checked.
    EXPECT_EQ(rows[0], (LogRow { "warn", "ntfy", fmt::format("could not notify about #{}: the ntfy server answered HTTP 500", refused) }));
    EXPECT_EQ(rows[1].level, "warn");
    EXPECT_EQ(rows[1].source, "ntfy");
    auto const prefix = fmt::format("could not notify about #{}: could not reach the ntfy server: ", unreachable);
    EXPECT_TRUE(rows[1].message.starts_with(prefix)) << rows[1].message;
    EXPECT_GT(rows[1].message.size(), prefix.size());
    expect_no_topic_in_log();
}

TEST_F(NtfyTest, StatusesOfTheServer)
{
    set_up_against(server.base_url());
    struct Case {
        unsigned status;
        std::optional<std::string> failure;
    };
    // A 204 counts as accepted, while 403, 500 and 301 each fail with the status in the text, so a
    // redirect is reported as a failure.
    for (auto const& c : std::vector<Case> { { 204, std::nullopt }, { 403, "the ntfy server answered HTTP 403" },
             { 500, "the ntfy server answered HTTP 500" }, { 301, "the ntfy server answered HTTP 301" } }) {
        // Each case scripts the reply to its own publish.
        server.script(testing::ScriptedReply { c.status, {}, "" });
        auto const sent = testing::run_task(runtime, ntfy_publish(runtime, state->data, "T", "M"));
        ASSERT_TRUE(sent);
        if (c.failure) {
            ASSERT_TRUE(sent->is_error()) << c.status;
            EXPECT_EQ(sent->error().text, *c.failure);
        } else {
            ASSERT_FALSE(sent->is_error()) << sent->error().text;
            EXPECT_EQ(sent->value(), NtfyPublish::Accepted);
        }
    }
}

TEST_F(NtfyTest, DigestGoesOutOnlyInARealRunWithItsShortText)
{
    set_up_against(server.base_url());
    RunContext context;
    context.job_id = "inbox-triage";
    context.data = state->data;
    context.approvals = state;
    context.dry_run = true;
    // A dry run sends nothing and reports no channel.
    auto const dry = testing::run_task(runtime, send_digest(context, "Inbox triage", "Long text", "3 sorted"));
    ASSERT_TRUE(dry);
    EXPECT_TRUE(dry->empty());
    EXPECT_TRUE(server.requests().empty());

    context.dry_run = false;
    auto const real = testing::run_task(runtime, send_digest(context, "Inbox triage", "Long text", "3 sorted"));
    ASSERT_TRUE(real);
    // A real run reports the channels that delivered and sends the short text as the body, not the
    // long one.
    EXPECT_EQ(*real, std::vector<std::string> { "ntfy" });
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Title"), "Welkinor: Inbox triage");
    EXPECT_EQ(requests[0].body, "3 sorted");

    server.script(testing::ScriptedReply { 502, {}, "" });
    auto const failed = testing::run_task(runtime, send_digest(context, "Inbox triage", "Long text", "3 sorted"));
    ASSERT_TRUE(failed);
    // A failed send reports no channel and leaves one warn row carrying the status.
    EXPECT_TRUE(failed->empty());
    EXPECT_EQ(testing::log_rows(data()),
        (std::vector<LogRow> { { "warn", "ntfy", "could not send the digest: the ntfy server answered HTTP 502" } }));

    ASSERT_FALSE(ntfy_disconnect(data()).is_error());
    auto const off = testing::run_task(runtime, notifier->send_text("Inbox triage", "Long", "short"));
    ASSERT_TRUE(off && !off->is_error());
    // Once ntfy is disconnected, the notifier reports the channel as not in use instead of
    // failing.
    EXPECT_EQ(off->value(), TextDelivery::ChannelNotInUse);
}

TEST_F(NtfyTest, TitleHeaderNeverCarriesLineBreaks)
{
    EXPECT_EQ(ntfy_title_header("Welkinor: Inbox triage"), "Welkinor: Inbox triage");
    // CR, LF, tab and DEL each become a space, so a title cannot start a new header line.
    EXPECT_EQ(ntfy_title_header("Welkinor: a\r\nTags: x\tb\x7f"), "Welkinor: a  Tags: x b ");
    // Outside ASCII: one encoded word of the UTF-8 bytes.
    EXPECT_EQ(ntfy_title_header("Caf\xc3\xa9\n"), "=?UTF-8?B?Q2Fmw6kg?=");

    set_up_against(server.base_url());
    auto const sent = testing::run_task(runtime, notifier->send_text("Line\r\nInjected: yes", "Long", "short"));
    ASSERT_TRUE(sent && !sent->is_error()) << sent->error().text;
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The notifier adds the "Welkinor: " prefix, and the break inside the title became two spaces.
    EXPECT_EQ(requests[0].header("Title"), "Welkinor: Line  Injected: yes");
    // No separate Injected header reached the server.
    EXPECT_FALSE(requests[0].header("Injected"));
}

TEST_F(NtfyTest, SuggestedTopicsAreRandomAndAccepted)
{
    // welkinor- followed by 20 lowercase letters or digits, 29 characters in all.
    std::regex const shape("welkinor-[a-z0-9]{20}");
    auto const first = ntfy_suggest_topic();
    auto const second = ntfy_suggest_topic();
    ASSERT_FALSE(first.is_error() || second.is_error());
    auto const text = first.value().get<std::string>();
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    EXPECT_EQ(text.size(), 29u);
    // Two calls differ, and a suggestion passes setup's topic check.
    EXPECT_NE(text, second.value().get<std::string>());
    EXPECT_FALSE(ntfy_setup(data(), "", text).is_error());
}

}
}
