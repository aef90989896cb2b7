// The Stripe key in a real gnome-keyring on a private session bus: kept there and nowhere in the
// data file, and gone with the connection.

#include <gtest/gtest.h>

#include "data/connections.h"
#include "data/settings.h"
#include "invoices/stripe_connection.h"
#include "platform/secret_store_libsecret.h"
#include "stripe_fixture.h"
#include "support/data_state_fixture.h"
#include "support/files.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

::testing::Environment* const keyring_environment
    = ::testing::AddGlobalTestEnvironment(new testing::KeyringSessionEnvironment(testing::KeyringDaemon::Unlocked));

// Each test gets its own temporary directory and a keyring store under a per-test service name, so
// keyring entries and data files from one test are never seen by another.
class StripeKeyringTest : public testing::StripeTest {
protected:
    void SetUp() override
    {
        // The data file lives on disk rather than in memory so the test can later read welkinor.db
        // and its write-ahead log and search their raw bytes for the key.
        data = testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk, std::make_shared<LibsecretStore>(service));
        // Saving the fake server's base URL as the Stripe base setting is what points
        // connect_stripe at the fake server; ASSERT_FALSE stops SetUp if the save fails.
        ASSERT_FALSE(save_setting(*data, stripe_base_setting, stripe.base_url()).is_error());
    }

    Result<json::OrderedJson> connect(std::string key)
    {
        // The connect runs on the fixture's runtime with a 60-second limit; an unfinished task
        // becomes an Error so a hang fails the test instead of blocking it.
        auto done = testing::run_task(runtime, connect_stripe(network(), data, std::move(key)), std::chrono::seconds(60));
        if (!done)
            return Error { "the connect did not finish" };
        return std::move(*done);
    }

    testing::TempDir temp;
    std::string const service = testing::per_test_service_name();
    std::shared_ptr<DataState> data;
};

TEST_F(StripeKeyringTest, TheKeyLivesOnlyInTheKeyringAndLeavesWithTheConnection)
{
    stripe.set_invoices(testing::numbered_invoices(2));
    // The key is padded with spaces on both sides, yet the keyring lookup below expects the bare
    // key, so the connect must trim before storing.
    auto const reply = connect(" " + stripe.accepted_key() + " ");
    ASSERT_FALSE(reply.is_error()) << reply.error().text;
    auto const id = reply.value()["id"].get<std::int64_t>();
    auto const entry = testing::own_entry_name(*data, id);
    EXPECT_EQ(testing::secret_tool_lookup(service, entry), stripe.accepted_key());
    // SQLite may still hold recent writes in the WAL file rather than the main file, so both are
    // concatenated before searching for the entry name and the key.
    auto const bytes = testing::read_file_bytes(temp / "welkinor.db") + testing::read_file_bytes(temp / "welkinor.db-wal");
    EXPECT_NE(bytes.find(entry), std::string::npos);
    EXPECT_EQ(bytes.find(stripe.accepted_key()), std::string::npos);
    EXPECT_EQ(stripe_connection_key(*data).value()->key, stripe.accepted_key());

    // Deleting the connection must also delete its keyring entry; the second connect with the same
    // key then shows that no leftover row or entry blocks a reconnect.
    ASSERT_FALSE(delete_connection(*data, id).is_error());
    EXPECT_EQ(testing::secret_tool_lookup(service, entry), std::nullopt);
    EXPECT_EQ(stripe_connection_key(*data).value(), std::nullopt);
    auto const again = connect(stripe.accepted_key());
    EXPECT_FALSE(again.is_error()) << again.error().text;
}

// A connect gives way to a keyless row only while it is the row the connect read: one removed
// while Stripe was answering may have given its id to another connection, which stays.
TEST_F(StripeKeyringTest, AConnectionThatTookAKeylessRowsIdMeanwhileKeepsItsRowAndItsKey)
{
    // A row with an entry name but no keyring entry, as a kill during the key store leaves it.
    auto const keyless = testing::insert_keyless_stripe_row(*data);
    ASSERT_FALSE(keyless.is_error()) << keyless.error().text;

    testing::ReplyGate gate;
    // The gate holds the fake server's empty-list reply, so the connect stays paused after sending
    // its request and before it acts on the keyless row.
    stripe.script(gate.held(testing::fake_stripe::json_reply(200, R"({"object":"list","url":"/v1/invoices","has_more":false,"data":[]})")));
    auto connecting = std::make_shared<testing::TaskOutcome<Result<json::OrderedJson>>>();
    spawn(runtime, "connecting Stripe", testing::capture_outcome(connect_stripe(network(), data, stripe.accepted_key()), connecting));
    // Once the server has seen a request, the connect has already read the keyless row, so the
    // delete below happens while it waits for Stripe.
    ASSERT_TRUE(testing::wait_until([&] { return !stripe.requests().empty(); }));

    // Meanwhile the keyless row goes and a mailbox takes its id.
    ASSERT_FALSE(delete_connection(*data, keyless.value()).is_error());
    auto const mailbox = add_connection(*data, "mail", "robin@example.test", "{}", std::string_view("mail-password"));
    ASSERT_FALSE(mailbox.is_error()) << mailbox.error().text;
    // This check makes sure the mailbox really did reuse the freed id; without it the test would
    // not exercise the collision it is about.
    ASSERT_EQ(mailbox.value(), keyless.value());

    gate.release();
    // Only after release does the connect get its answer and go on; the wait allows 30 seconds for
    // it to finish.
    ASSERT_TRUE(testing::wait_until([&] { return connecting->done.load(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(connecting->value && !connecting->value->is_error());
    auto const stripe_id = connecting->value->value()["id"].get<std::int64_t>();

    std::vector<std::pair<std::int64_t, std::string>> kinds;
    auto const stored = load_connections(*data).release_value();
    for (auto const& row : stored)
        kinds.emplace_back(row.id, row.kind);
    // Both rows remain, mailbox first: the connect did not treat the mailbox that now holds the
    // old id as the keyless row to replace.
    EXPECT_EQ(kinds, (std::vector<std::pair<std::int64_t, std::string>> { { mailbox.value(), "mail" }, { stripe_id, "stripe" } }));
    // The mailbox's password is still in the keyring and readable through the connection, so the
    // Stripe connect left the other connection's secret alone.
    EXPECT_EQ(testing::secret_tool_lookup(service, testing::own_entry_name(*data, mailbox.value())), "mail-password");
    EXPECT_EQ(connection_secret(*data, mailbox.value()).value(), "mail-password");
    EXPECT_EQ(stripe_connection_key(*data).value()->key, stripe.accepted_key());
}

}
}
