#pragma once

// An inbox triage run end to end: a real Dovecot seeded with the tests' own messages, the fake
// AI provider for both roles, the built-in jobs on an in-memory database, and a phone channel
// that records the digests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "approval_fakes.h"
#include "jobs/inbox_triage/inbox_triage.h"
#include "jobs/job_runs.h"
#include "jobs/jobs_fixture.h"
#include "mail/imap_session.h"
#include "support/dovecot_server.h"
#include "support/fake_ai_provider.h"

namespace welkinor::testing {

inline constexpr char const* triage_user = "alice@example.com";
inline constexpr char const* triage_password = "alice-password";

struct HeldMessage {
    std::uint32_t uid;
    std::vector<std::string> flags;
    std::string subject;
};

class TriageTest : public JobsTest {
protected:
    void SetUp() override;

    void start(DovecotOptions options = {});
    // Seeds the named fixtures, in this order, as the inbox's next messages.
    void seed(std::vector<std::string> const& names);
    void seed_text(std::string const& message);
    std::int64_t add_mailbox(std::string password = triage_password);
    // Another user's mailbox on the same server.
    std::int64_t add_mailbox_of(std::string const& user, std::string const& password,
        std::optional<std::string> display_name = std::nullopt);
    // Both roles on the fake provider.
    void choose_ai();
    // Scripts the next answer of the fake provider.
    void answer(std::string text);

    RunSummary run(bool dry_run, TriageOptions options = {});

    // Every message of a folder, read without changing it.
    std::vector<HeldMessage> folder(std::string const& name);
    std::uint32_t inbox_uid_validity();

    // The "mail" items of the run as (subject, bucket, category, reason, wantsReply, drafted).
    std::vector<json::Json> mail_items(std::int64_t run_id);
    std::optional<std::string> digest_item(std::int64_t run_id);
    std::vector<std::string> prompts();

    Runtime runtime;
    std::unique_ptr<DovecotServer> dovecot;
    FakeAiProvider provider;
    std::shared_ptr<RecordingNotifier> phone = std::make_shared<RecordingNotifier>(
        "telegram", RecordingNotifier::Script { .text_delivery = TextDelivery::Delivered });
    std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
    std::int64_t mailbox_id { 0 };
    // Where the mailboxes the tests add send from: nowhere (port 1) unless a test starts a server.
    MailServer smtp_server { "127.0.0.1", 1, Security::Plain };
    int seeded { 0 };
};

}
