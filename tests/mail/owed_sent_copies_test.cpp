// The Sent copies owed from before, filed at start against scripted IMAP peers: one session per
// mailbox, only through the mailbox each mail went out from, and on servers that answer NAMESPACE
// oddly.

#include "mail/owed_sent_copies.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "email_sender_rows.h"
#include "mail/mailbox_load.h"
#include "mail/imap_test_run.h"
#include "mail_data_fixture.h"
#include "store_with_read_hook.h"
#include "support/fake_imap_server.h"
#include "support/run_task.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::PeerStep;
using PeerScript = std::vector<PeerStep>;
using testing::expect;
using testing::send;

std::string message_id(int n) { return fmt::format("<owed-{}@example.org>", n); }
std::string message(int n) { return fmt::format("Subject: copy {}\r\n\r\nbody\r\n", n); }

class OwedSentCopiesTest : public testing::MailDataTest {
protected:
    void SetUp() override { data = testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk, hooked); }

    // A mailbox on the scripted peer, signing in as `username`.
    std::int64_t add_mailbox_at(testing::FakeImapServer const& server, std::string const& username)
    {
        auto config = testing::mail_config_for(username + "@example.org");
        config.username = username;
        config.imap = { "127.0.0.1", server.port(), Security::Plain };
        return add_row("mail", mail_config_json(config), "pw");
    }

    // Mail `n`, sent from `mailbox`, whose Sent copy is still owed.
    void owe(int n, std::int64_t mailbox)
    {
        auto const seeded = data->db.with([&](Database& db) -> Result<void> {
            TRY(db.execute("INSERT OR IGNORE INTO jobs(id) VALUES ('inbox-triage')"));
            TRY(db.execute("INSERT INTO approvals(id, job_id, kind, to_addr, meta_json, status) "
                           "SELECT ?1, 'inbox-triage', 'email', 'sam@example.com', "
                           "json_object('connectionId', id, 'connectionCreatedAt', created_at), 'sent' "
                           "FROM connections WHERE id = ?2",
                n, mailbox));
            return db.execute("INSERT INTO sent(approval_id, job_id, to_addr, message_id, copy_owed) "
                              "VALUES (?1, 'inbox-triage', 'sam@example.com', ?2, ?3)",
                n, message_id(n), message(n));
        });
        ASSERT_FALSE(seeded.is_error()) << seeded.error().text;
    }

    // The product's limits, but a short pause between the looks and at LOGOUT; the test's one queue.
    EmailSendOptions quick_options() const
    {
        EmailSendOptions options(queue);
        options.recheck_delay = 10ms;
        options.logout_limit = 1s;
        return options;
    }

    void file_as_at_start(std::chrono::milliseconds step_limit = 5s)
    {
        auto options = quick_options();
        options.filing_limit = step_limit;
        EXPECT_TRUE(testing::finish(runtime, testing::ended(file_copies_owed_from_before(runtime, data, options))));
    }

    // Mail `n`'s copy filed as a send's follow-up does it, in a task of its own.
    std::shared_ptr<testing::TaskOutcome<bool>> start_filing(
        int n, Mailbox const& mailbox, EmailSendOptions const& options)
    {
        auto filing = std::make_shared<testing::TaskOutcome<bool>>();
        spawn(runtime, "filing",
            testing::capture_outcome(
                testing::ended(file_owed_copy(runtime, data, n, mailbox, message_id(n), message(n), options)), filing));
        return filing;
    }

    static bool all_ended(std::vector<std::shared_ptr<testing::TaskOutcome<bool>>> const& filings)
    {
        return std::ranges::all_of(filings, [](auto const& filing) { return filing->done.load(); });
    }

    std::vector<std::string> still_owed()
    {
        return testing::first_column(*data, "SELECT CAST(approval_id AS TEXT) FROM sent WHERE copy_owed IS NOT NULL ORDER BY id");
    }

    std::vector<std::string> log_messages() { return testing::first_column(*data, "SELECT message FROM log ORDER BY rowid"); }

    void run_sql(std::string const& sql)
    {
        auto const ran = data->db.with([&](Database& db) { return db.exec(sql); });
        ASSERT_FALSE(ran.is_error()) << ran.error().text;
    }

    Runtime runtime;
    std::shared_ptr<SentCopyQueue> queue = std::make_shared<SentCopyQueue>();
    std::shared_ptr<testing::StoreWithReadHook> hooked = std::make_shared<testing::StoreWithReadHook>();
};

PeerScript signed_in_as(std::string const& username)
{
    return { send("* OK ready\r\n"), expect(fmt::format(R"(A1 LOGIN "{}" "pw")", username)), send("A1 OK in\r\n") };
}

void add(PeerScript& script, std::vector<PeerStep> const& steps) { script.insert(script.end(), steps.begin(), steps.end()); }

std::vector<PeerStep> search(int tag, int n, bool found)
{
    return { expect(fmt::format(R"(A{} UID SEARCH HEADER Message-ID "{}")", tag, message_id(n))),
        send(fmt::format("* SEARCH{}\r\nA{} OK done\r\n", found ? " 5" : "", tag)) };
}

std::vector<PeerStep> append(int tag, int n, std::string const& folder = "Sent")
{
    return { expect(fmt::format(R"(A{} APPEND "{}" (\Seen) {{{}}})", tag, folder, message(n).size())), send("+ go on\r\n"),
        expect(fmt::format("Subject: copy {}", n)), expect(""), expect("body"), expect(""),
        send(fmt::format("A{} OK appended\r\n", tag)) };
}

std::vector<PeerStep> logout(int tag) { return { expect(fmt::format("A{} LOGOUT", tag)), send(fmt::format("* BYE\r\nA{} OK\r\n", tag)) }; }

std::size_t expected_lines(PeerScript const& script)
{
    return static_cast<std::size_t>(std::count_if(
        script.begin(), script.end(), [](PeerStep const& step) { return step.kind == PeerStep::Kind::Expect; }));
}

// A server with a Sent folder, for conversations whose length the test does not fix: it holds
// the copies `in_sent` from the start and those `filed_later` from its second selection of the
// folder on, as a server that files what it relays a moment late; it answers each search
// `search_delay` late, as a far server does, and keeps what is appended. Every connection may play
// its script: it counts the sessions signed in at once.
class SentFolderPeer {
public:
    SentFolderPeer(std::set<int> in_sent, std::set<int> filed_later, std::chrono::milliseconds search_delay)
        : m_in_sent(std::move(in_sent))
        , m_filed_later(std::move(filed_later))
        , m_search_delay(search_delay)
    {
    }

    // With `before_greeting`, the connection waits for the test before the server greets it.
    PeerScript script(std::shared_ptr<testing::PeerHold> before_greeting = nullptr)
    {
        auto appending = std::make_shared<Appending>();
        PeerScript steps;
        if (before_greeting)
            steps.push_back(testing::hold(std::move(before_greeting)));
        add(steps, { send("* OK ready\r\n"), testing::answer_each([this, appending](std::string const& line) {
                        run_first_search_step(line);
                        return answer(line, *appending);
                    }) });
        return steps;
    }

    // `step` runs once, before the first search of any session is answered: a filing held
    // half-way, signed in, while the test changes what is around it.
    void on_first_search(std::function<void()> step)
    {
        std::scoped_lock lock(m_mutex);
        m_first_search_step = std::move(step);
    }

    // How many times each copy was appended.
    std::map<int, int> appended() const
    {
        std::scoped_lock lock(m_mutex);
        return m_appended;
    }

    std::size_t searches() const
    {
        std::scoped_lock lock(m_mutex);
        return m_searches;
    }

    // The most sessions signed in at the same time, from LOGIN to LOGOUT.
    int most_at_once() const
    {
        std::scoped_lock lock(m_mutex);
        return m_most_at_once;
    }

private:
    static int copy_number(std::string const& text, std::string_view before)
    {
        auto const at = text.find(before);
        return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + before.size());
    }

    void run_first_search_step(std::string const& line)
    {
        std::function<void()> step;
        {
            std::scoped_lock lock(m_mutex);
            if (m_first_search_step && line.find(" UID SEARCH ") != std::string::npos)
                step = std::exchange(m_first_search_step, nullptr);
        }
        // Unlocked: the test reads the peer while the step holds the session.
        if (step)
            step();
    }

    // The APPEND a connection is in the middle of.
    struct Appending {
        std::string tag;
        std::size_t literal_left { 0 };
        std::string literal;
    };

    PeerScript answer(std::string const& line, Appending& appending)
    {
        std::scoped_lock lock(m_mutex);
        if (appending.literal_left > 0) {
            appending.literal += line + "\r\n";
            appending.literal_left -= std::min(appending.literal_left, line.size() + 2);
            return {};
        }
        auto const tag = line.substr(0, line.find(' '));
        if (!appending.tag.empty()) {
            // The end of the APPEND's command line, after its literal.
            auto const n = copy_number(appending.literal, "Subject: copy ");
            ++m_appended[n];
            m_in_sent.insert(n);
            return { send(fmt::format("{} OK appended\r\n", std::exchange(appending, {}).tag)) };
        }
        auto const command = line.substr(tag.size() + 1);
        if (command.starts_with("LOGIN ")) {
            m_most_at_once = std::max(m_most_at_once, ++m_at_once);
            return { send(tag + " OK in\r\n") };
        }
        if (command == R"(LIST "" "*")")
            return { send(fmt::format("* LIST (\\Sent) \"/\" \"Sent\"\r\n{} OK listed\r\n", tag)) };
        if (command == R"(EXAMINE "Sent")") {
            if (++m_examined == 2)
                m_in_sent.insert(m_filed_later.begin(), m_filed_later.end());
            return { send(tag + " OK [READ-ONLY] examined\r\n") };
        }
        if (command.starts_with("UID SEARCH HEADER Message-ID ")) {
            ++m_searches;
            auto const found = m_in_sent.contains(copy_number(command, "<owed-"));
            return { testing::pause(m_search_delay), send(fmt::format("* SEARCH{}\r\n{} OK done\r\n", found ? " 5" : "", tag)) };
        }
        if (command.starts_with(R"(APPEND "Sent" (\Seen) {)")) {
            appending.tag = tag;
            appending.literal_left = static_cast<std::size_t>(copy_number(command, "{"));
            return { send("+ go on\r\n") };
        }
        if (command == "LOGOUT") {
            --m_at_once;
            return { send(fmt::format("* BYE\r\n{} OK\r\n", tag)) };
        }
        return { send(tag + " BAD not scripted\r\n") };
    }

    mutable std::mutex m_mutex;
    std::set<int> m_in_sent;
    std::set<int> m_filed_later;
    std::chrono::milliseconds m_search_delay;
    int m_examined { 0 };
    int m_at_once { 0 };
    int m_most_at_once { 0 };
    std::size_t m_searches { 0 };
    std::map<int, int> m_appended;
    std::function<void()> m_first_search_step;
};

// Thirty copies owed, whose searches are each answered 20 ms late against a limit of 500 ms: one
// look takes longer than that, but no step does. The whole backlog is filed on one session, each
// copy once: no APPEND for the 6 in Sent from the start nor for the 4 the server filed before the
// second look, one for each of the other 20.
TEST_F(OwedSentCopiesTest, ABacklogWhoseLooksOutlastTheLimitIsFiledWholeEachCopyOnce)
{
    std::set<int> const in_sent { 5, 10, 15, 20, 25, 30 };
    std::set<int> const filed_later { 7, 14, 21, 28 };
    SentFolderPeer peer(in_sent, filed_later, 20ms);
    testing::FakeImapServer server({ peer.script() });
    auto const robin = add_mailbox_at(server, "robin");
    std::map<int, int> once_each;
    for (int n = 1; n <= 30; ++n) {
        ASSERT_NO_FATAL_FAILURE(owe(n, robin));
        if (!in_sent.contains(n) && !filed_later.contains(n))
            once_each[n] = 1;
    }

    file_as_at_start(500ms);
    EXPECT_EQ(log_messages(), std::vector<std::string> {});
    EXPECT_EQ(still_owed(), std::vector<std::string> {});
    EXPECT_EQ(peer.appended(), once_each);
    // Both looks, the second one only for the 24 copies the first did not find.
    EXPECT_EQ(peer.searches(), 30u + 24u);
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
}

// Three sends from one mailbox end at the same moment: their copies wait for the mailbox's one
// filing session rather than each signing in (a server allows one user only so many sessions),
// the copies that gathered while it ran are filed together by the next one, and each is filed once.
TEST_F(OwedSentCopiesTest, CopiesOfSendsThatEndAtOnceWaitForTheMailboxsOneFilingSession)
{
    SentFolderPeer peer({}, {}, 20ms);
    testing::FakeImapServer server({ peer.script(), peer.script(), peer.script() });
    auto const robin = add_mailbox_at(server, "robin");
    auto const loaded = testing::finish(runtime, load_mailbox(runtime, data, robin));
    ASSERT_FALSE(loaded.is_error()) << loaded.error().text;
    auto const options = quick_options();
    std::vector<std::shared_ptr<testing::TaskOutcome<bool>>> filings;
    for (int n = 1; n <= 3; ++n) {
        ASSERT_NO_FATAL_FAILURE(owe(n, robin));
        filings.push_back(start_filing(n, loaded.value(), options));
    }
    ASSERT_TRUE(testing::wait_until([&] { return all_ended(filings); }, 20s));

    EXPECT_EQ(peer.most_at_once(), 1);
    EXPECT_LE(server.connections(), 2u);
    EXPECT_EQ(peer.appended(), (std::map<int, int> { { 1, 1 }, { 2, 1 }, { 3, 1 } }));
    EXPECT_EQ(still_owed(), std::vector<std::string> {});
    EXPECT_EQ(log_messages(), std::vector<std::string> {});
    EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
}

// A copy waits in its mailbox's queue while the filing before it is held up on a slow server, and
// the mailbox is removed meanwhile: removing it said that its password is forgotten, so no session
// signs in with it again, even though the copy holds the mailbox as loaded before. The waiting copy
// is given up with the warn row the filing at start writes for a removed mailbox. A mailbox
// connected under the freed id is a different one and changes nothing.
TEST_F(OwedSentCopiesTest, ACopyWaitingForItsTurnWhenItsMailboxIsRemovedIsGivenUpWithoutSigningIn)
{
    enum class Removal : unsigned char { Removed, IdTakenByAnother };
    struct Case {
        char const* name;
        Removal removal;
    };
    Case const cases[] = {
        { "removed", Removal::Removed },
        { "removed, its id given to a mailbox connected after it", Removal::IdTakenByAnother },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SentFolderPeer peer({}, {}, 0ms);
        // Were the waiting copy filed, its session would play the second script.
        testing::FakeImapServer server({ peer.script(), peer.script() });
        auto const robin = add_mailbox_at(server, "robin");
        auto const loaded = testing::finish(runtime, load_mailbox(runtime, data, robin));
        ASSERT_FALSE(loaded.is_error()) << loaded.error().text;
        ASSERT_NO_FATAL_FAILURE(owe(1, robin));
        ASSERT_NO_FATAL_FAILURE(owe(2, robin));
        std::atomic<bool> held { false };
        std::atomic<bool> released { false };
        peer.on_first_search([&] {
            held = true;
            (void)testing::wait_until([&] { return released.load(); });
        });
        auto const options = quick_options();

        std::vector<std::shared_ptr<testing::TaskOutcome<bool>>> filings { start_filing(1, loaded.value(), options) };
        ASSERT_TRUE(testing::wait_until([&] { return held.load(); }));
        filings.push_back(start_filing(2, loaded.value(), options));
        EXPECT_FALSE(delete_connection(*data, robin).is_error());
        std::int64_t office = 0;
        if (c.removal == Removal::IdTakenByAnother)
            office = add_mailbox_at(server, "office");
        released = true;
        ASSERT_TRUE(testing::wait_until([&] { return all_ended(filings); }, 20s));

        if (c.removal == Removal::IdTakenByAnother) {
            EXPECT_EQ(office, robin);
        }
        EXPECT_EQ(server.connections(), 1u);
        EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
        EXPECT_EQ(peer.appended(), (std::map<int, int> { { 1, 1 } }));
        EXPECT_EQ(still_owed(), std::vector<std::string> {});
        EXPECT_EQ(log_messages(),
            std::vector<std::string> {
                "#2: sent, but no copy was put in Sent: the mailbox it was sent from is no longer connected." });

        auto const cleared = data->db.with([&](Database& db) -> Result<void> {
            TRY(db.execute("DELETE FROM sent"));
            TRY(db.execute("DELETE FROM approvals"));
            return db.execute("DELETE FROM log");
        });
        ASSERT_FALSE(cleared.is_error()) << cleared.error().text;
        if (office != 0) {
            ASSERT_FALSE(delete_connection(*data, office).is_error());
        }
    }
}

// The mailbox is removed while its copy's session is being connected, after the look before
// connecting found it there: the server has yet to greet when it goes. Removing it said that its
// password is forgotten, so the session never signs in: no LOGIN reaches the server, the
// connection is closed, and the copy is given up with the warn row of a removed mailbox. A look
// that fails at that moment keeps the copy owed for the next start, and nothing signs in either.
TEST_F(OwedSentCopiesTest, AMailboxRemovedWhileItsCopysSessionConnectsIsNeverSignedInTo)
{
    enum class Change : unsigned char { Removed, IdTakenByAnother, LookFails };
    struct Case {
        char const* name;
        Change change;
        std::vector<std::string> owed;
        std::string warning;
    };
    std::string const gone = "#1: sent, but no copy was put in Sent: the mailbox it was sent from is no longer connected.";
    Case const cases[] = {
        { "removed", Change::Removed, {}, gone },
        { "removed, its id given to a mailbox connected after it", Change::IdTakenByAnother, {}, gone },
        { "the look at the mailbox fails", Change::LookFails, { "1" },
            "#1: sent, but no copy was put in Sent: no such table: connections" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SentFolderPeer peer({}, {}, 0ms);
        auto const greeting = std::make_shared<testing::PeerHold>();
        testing::FakeImapServer server({ peer.script(greeting) });
        auto const robin = add_mailbox_at(server, "robin");
        auto const loaded = testing::finish(runtime, load_mailbox(runtime, data, robin));
        ASSERT_FALSE(loaded.is_error()) << loaded.error().text;
        ASSERT_NO_FATAL_FAILURE(owe(1, robin));

        auto const filing = start_filing(1, loaded.value(), quick_options());
        ASSERT_TRUE(testing::wait_until([&] { return greeting->reached(); }));
        std::int64_t office = 0;
        switch (c.change) {
        case Change::Removed:
            EXPECT_FALSE(delete_connection(*data, robin).is_error());
            break;
        case Change::IdTakenByAnother:
            EXPECT_FALSE(delete_connection(*data, robin).is_error());
            office = add_mailbox_at(server, "office");
            EXPECT_EQ(office, robin);
            break;
        case Change::LookFails:
            ASSERT_NO_FATAL_FAILURE(run_sql("ALTER TABLE connections RENAME TO kept"));
            break;
        }
        greeting->release();
        ASSERT_TRUE(testing::wait_until([&] { return filing->done.load(); }, 20s));
        if (c.change == Change::LookFails) {
            ASSERT_NO_FATAL_FAILURE(run_sql("ALTER TABLE kept RENAME TO connections"));
        }

        EXPECT_EQ(server.received(), std::vector<std::string> {});
        EXPECT_TRUE(testing::wait_until([&] { return server.closed_by_client() == 1; }));
        EXPECT_EQ(server.connections(), 1u);
        EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
        EXPECT_EQ(still_owed(), c.owed);
        EXPECT_EQ(log_messages(), std::vector<std::string> { c.warning });

        auto const cleared = data->db.with([&](Database& db) -> Result<void> {
            TRY(db.execute("DELETE FROM sent"));
            TRY(db.execute("DELETE FROM approvals"));
            return db.execute("DELETE FROM log");
        });
        ASSERT_FALSE(cleared.is_error()) << cleared.error().text;
        if (c.change != Change::Removed) {
            ASSERT_FALSE(delete_connection(*data, c.change == Change::LookFails ? robin : office).is_error());
        }
    }
}

// Ten copies owed by one mailbox, two of them in Sent already: one session, both looks on one
// folder with one pause between them, and one APPEND for each of the eight missing.
TEST_F(OwedSentCopiesTest, CopiesOwedByOneMailboxShareOneSessionAndOnePause)
{
    std::vector<int> const in_sent { 3, 7 };
    auto const found = [&](int n) { return std::find(in_sent.begin(), in_sent.end(), n) != in_sent.end(); };
    PeerScript script = signed_in_as("robin");
    add(script, { expect(R"(A2 LIST "" "*")"), send("* LIST (\\Sent) \"/\" \"Sent\"\r\nA2 OK listed\r\n"),
                    expect(R"(A3 EXAMINE "Sent")"), send("A3 OK [READ-ONLY] examined\r\n") });
    int tag = 4;
    for (int n = 1; n <= 10; ++n)
        add(script, search(tag++, n, found(n)));
    add(script, { expect(fmt::format(R"(A{} EXAMINE "Sent")", tag)), send(fmt::format("A{} OK [READ-ONLY] examined\r\n", tag)) });
    ++tag;
    for (int n = 1; n <= 10; ++n) {
        if (!found(n))
            add(script, search(tag++, n, false));
    }
    for (int n = 1; n <= 10; ++n) {
        if (!found(n))
            add(script, append(tag++, n));
    }
    add(script, logout(tag));
    testing::FakeImapServer server({ script });
    auto const robin = add_mailbox_at(server, "robin");
    for (int n = 1; n <= 10; ++n)
        ASSERT_NO_FATAL_FAILURE(owe(n, robin));

    file_as_at_start();
    EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(server.received().size(), expected_lines(script));
    EXPECT_EQ(still_owed(), std::vector<std::string> {});
    EXPECT_EQ(log_messages(), std::vector<std::string> {});
}

// Each copy goes out through the mailbox it was sent from, checked after that mailbox is loaded:
// robin@ is removed and office@ takes its id while sam@'s copy is being filed, and office@ is
// never signed in to.
TEST_F(OwedSentCopiesTest, AMailboxReplacedWhileAnotherFilesGetsNoneOfTheOldOnesCopies)
{
    PeerScript sam = signed_in_as("sam");
    add(sam, { expect(R"(A2 LIST "" "*")"), send("* LIST (\\Sent) \"/\" \"Sent\"\r\nA2 OK listed\r\n"),
                 expect(R"(A3 EXAMINE "Sent")"), send("A3 OK [READ-ONLY] examined\r\n") });
    add(sam, search(4, 1, true));
    add(sam, logout(5));
    // Were office@ signed in, this second script would see its LOGIN.
    testing::FakeImapServer server({ sam, signed_in_as("robin") });
    auto const sam_id = add_mailbox_at(server, "sam");
    auto const robin_id = add_mailbox_at(server, "robin");
    ASSERT_NO_FATAL_FAILURE(owe(1, sam_id));
    ASSERT_NO_FATAL_FAILURE(owe(2, robin_id));
    std::int64_t office_id = 0;
    hooked->on_first_read(testing::own_entry_name(*data, sam_id), [&] {
        ASSERT_FALSE(delete_connection(*data, robin_id).is_error());
        office_id = add_mailbox_at(server, "office");
    });

    file_as_at_start();
    ASSERT_EQ(office_id, robin_id);
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
    EXPECT_EQ(server.received().size(), expected_lines(sam));
    EXPECT_EQ(still_owed(), std::vector<std::string> {});
    EXPECT_EQ(log_messages(), std::vector<std::string> {
        "#2: sent, but no copy was put in Sent: the mailbox it was sent from is no longer connected." });
}

// A server that offers NAMESPACE but refuses it or answers it unreadably, and has no Sent
// folder: "Sent" is made where LIST puts it, and the copy is filed once. A connection lost at
// NAMESPACE still fails, and the copy stays owed for the next start.
TEST_F(OwedSentCopiesTest, ARefusedOrUnreadableNamespaceAnswerStillGetsTheCopyFiledOnce)
{
    auto const asked = [](std::vector<PeerStep> const& answer) {
        PeerScript script { send("* OK ready\r\n"), expect(R"(A1 LOGIN "robin" "pw")"),
            send("A1 OK [CAPABILITY IMAP4rev1 NAMESPACE] in\r\n"), expect(R"(A2 LIST "" "*")"),
            send("* LIST () \".\" \"INBOX\"\r\nA2 OK listed\r\n"), expect("A3 NAMESPACE") };
        add(script, answer);
        return script;
    };
    auto const filed = [](std::string answer) {
        std::vector<PeerStep> steps { send(std::move(answer)), expect(R"(A4 LIST "" "")"),
            send("* LIST (\\Noselect) \".\" \"\"\r\nA4 OK listed\r\n"), expect(R"(A5 LIST "" "*")"),
            send("* LIST () \".\" \"INBOX\"\r\nA5 OK listed\r\n"), expect(R"(A6 CREATE "Sent")"), send("A6 OK created\r\n"),
            expect(R"(A7 EXAMINE "Sent")"), send("A7 OK [READ-ONLY] examined\r\n") };
        add(steps, search(8, 1, false));
        add(steps, { expect(R"(A9 EXAMINE "Sent")"), send("A9 OK [READ-ONLY] examined\r\n") });
        add(steps, search(10, 1, false));
        add(steps, append(11, 1));
        add(steps, logout(12));
        return steps;
    };
    struct Case {
        char const* name;
        PeerScript script;
        std::vector<std::string> owed;
    };
    std::vector<Case> const cases {
        { "an answer that does not read as namespaces",
            asked(filed("* NAMESPACE (\"INBOX.\" \".\") NIL NIL\r\nA3 OK\r\n")), {} },
        { "NO", asked(filed("A3 NO [UNAVAILABLE] not now\r\n")), {} },
        { "BAD", asked(filed("A3 BAD unknown command\r\n")), {} },
        { "the connection lost", asked({ testing::hang_up() }), { "1" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeImapServer server({ c.script });
        auto const robin = add_mailbox_at(server, "robin");
        ASSERT_NO_FATAL_FAILURE(owe(1, robin));

        file_as_at_start();
        EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
        EXPECT_EQ(server.received().size(), expected_lines(c.script));
        EXPECT_EQ(still_owed(), c.owed);
        EXPECT_EQ(log_messages().size(), c.owed.size());

        auto const cleared = data->db.with([&](Database& db) -> Result<void> {
            TRY(db.execute("DELETE FROM sent"));
            TRY(db.execute("DELETE FROM approvals"));
            TRY(db.execute("DELETE FROM log"));
            return ok();
        });
        ASSERT_FALSE(cleared.is_error()) << cleared.error().text;
        ASSERT_FALSE(delete_connection(*data, robin).is_error());
    }
}

}
}
