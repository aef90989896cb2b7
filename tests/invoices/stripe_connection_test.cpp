/*
 * Tests connecting a Stripe account against the fake Stripe server. SetUp builds the data state
 * around a shared in-memory secret store and points the base setting at the fake server. connect
 * runs connect_stripe on the runtime with a 60-second limit. Results are checked in three places:
 * the connections table, the secret store entries and the requests the server received.
 * everything_stored gathers every text in the database, so a test can assert that a key never
 * lands there. stripe_connection_key reads the stored access back.
 */
#include <gtest/gtest.h>

#include "data/connections.h"
#include "data/settings.h"
#include "invoices/stripe_connection.h"
#include "invoices/stripe_key.h"
#include "platform/secret_store_memory.h"
#include "stripe_fixture.h"
#include "support/data_state_fixture.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using testing::numbered_invoices;

class StripeConnectionTest : public testing::StripeTest {
protected:
    // The base must be set before any connect, since the requests go to the base held in this
    // setting.
    void SetUp() override
    {
        data = testing::make_test_data_state(temp.path(), testing::DataFile::InMemory, store);
        set_base(stripe.base_url());
    }

    void set_base(std::string const& base)
    {
        ASSERT_FALSE(save_setting(*data, stripe_base_setting, base).is_error());
    }

    Result<json::OrderedJson> connect(std::string key)
    {
        // run_task gives an empty result when the task does not finish in time; this is turned
        // into an error, so tests see it like any other failed connect.
        auto done = testing::run_task(runtime, connect_stripe(network(), data, std::move(key)), std::chrono::seconds(60));
        if (!done)
            return Error { "the connect did not finish" };
        return std::move(*done);
    }

    std::vector<ConnectionRow> rows() { return load_connections(*data).value(); }

    // Every text the database holds, table by table, as one string.
    std::string everything_stored()
    {
        return data->db.with([](Database& db) {
            std::string all;
            // coalesce replaces a NULL secret reference or message with empty text, because
            // concatenating with NULL in SQL gives NULL and would hide the row's other text.
            for (std::string_view sql : { "SELECT kind || name || config_json || coalesce(secret_ref,'') FROM connections",
                     "SELECT key || value FROM settings", "SELECT coalesce(message,'') FROM log" }) {
                auto statement = db.prepare(sql).release_value();
                while (statement.step().value() == StepResult::Row)
                    all += statement.text(0).value() + "\n";
            }
            return all;
        });
    }

    testing::TempDir temp;
    // The same store is passed to the data state in SetUp, so tests can read its entries and make
    // it fail.
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::shared_ptr<DataState> data;
};

TEST_F(StripeConnectionTest, ARestrictedTestKeyConnectsAndIsKeptOnlyInTheCredentialStore)
{
    stripe.set_invoices(numbered_invoices(3));
    // Spaces, tabs and the newline around the key are trimmed: the secret store entry and the
    // Authorization header both hold the bare key. For this key the reply reports test mode,
    // restricted, 3 open invoices and no warning, and the stored name gets a test-mode suffix.
    auto const reply = connect("  \t" + stripe.accepted_key() + " \n");
    ASSERT_FALSE(reply.is_error()) << reply.error().text;
    auto const id = reply.value()["id"].get<std::int64_t>();
    EXPECT_EQ(json::dump(reply.value()),
        fmt::format(R"({{"id":{},"check":{{"mode":"test","restricted":true,"openInvoices":3,"warning":null}}}})", id));

    auto const stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].kind, "stripe");
    EXPECT_EQ(stored[0].name, "Stripe (test mode)");
    EXPECT_EQ(stored[0].config_json, R"({"mode":"test","restricted":true})");
    // The key is held only under the store entry for the new connection id and appears nowhere in
    // the database.
    EXPECT_EQ(store->entries(), (std::map<std::string, std::string> { { testing::own_entry_name(*data, id), stripe.accepted_key() } }));
    EXPECT_EQ(everything_stored().find(stripe.accepted_key()), std::string::npos);
    EXPECT_EQ(stripe.requests().back().header("Authorization"), "Bearer " + stripe.accepted_key());

    auto const access = stripe_connection_key(*data);
    ASSERT_FALSE(access.is_error()) << access.error().text;
    ASSERT_TRUE(access.value());
    EXPECT_EQ(access.value()->key, stripe.accepted_key());
    EXPECT_EQ(access.value()->base, stripe.base_url());

    // One Stripe account at a time, decided before the key is looked at.
    auto const again = connect("");
    ASSERT_TRUE(again.is_error());
    EXPECT_EQ(again.error().text, stripe_already_connected_text);
}

TEST_F(StripeConnectionTest, AFullSecretLiveKeyConnectsWithItsWarning)
{
    // A live full secret key is accepted but carries the full-secret warning, and the stored name
    // has no mode suffix.
    testing::FakeStripeServer live { testing::FakeStripeOptions { .accepted_key = "sk_live_51FullSecret000" } };
    set_base(live.base_url() + "//");
    auto const reply = connect(live.accepted_key());
    ASSERT_FALSE(reply.is_error()) << reply.error().text;
    auto const& check = reply.value()["check"];
    EXPECT_EQ(check["mode"], "live");
    EXPECT_EQ(check["restricted"], false);
    EXPECT_EQ(check["openInvoices"], 0);
    EXPECT_EQ(check["warning"], stripe_full_secret_key_warning);
    EXPECT_EQ(rows().at(0).name, "Stripe");
    EXPECT_EQ(rows().at(0).config_json, R"({"mode":"live","restricted":false})");
    // The check strips the trailing slashes; the stored access passes the base on unchanged.
    EXPECT_TRUE(live.requests().at(0).target.starts_with("/v1/invoices?")) << live.requests().at(0).target;
    EXPECT_EQ(stripe_connection_key(*data).value()->base, live.base_url() + "//");
}

// Malformed keys are refused by their prefix alone, before any request. A publishable prefix gets
// its own text, while a wrong-case prefix or only spaces counts as not a key. Well-formed
// restricted keys, even a bare prefix, reach the server and get the refused text. No case leaves a
// row or a store entry behind.
TEST_F(StripeConnectionTest, RefusedKeysStoreNothingAndNeverReachStripeWhenMalformed)
{
    struct Case {
        std::string key;
        std::string_view text;
        bool reaches_stripe;
    };
    for (auto const& c : std::initializer_list<Case> {
             { "pk_live_51abc", stripe_publishable_key_text, false },
             { "pk_", stripe_publishable_key_text, false },
             { "RK_test_51abc", stripe_not_a_key_text, false },
             { "rk_Live_51abc", stripe_not_a_key_text, false },
             { "   ", stripe_not_a_key_text, false },
             { "rk_test_", stripe_refused_key_text, true },
             { "rk_live_51WrongKey", stripe_refused_key_text, true },
         }) {
        // The request count is taken before each case, so reaching the server is judged per case.
        auto const before = stripe.requests().size();
        auto const reply = connect(c.key);
        ASSERT_TRUE(reply.is_error()) << c.key;
        EXPECT_EQ(reply.error().text, c.text) << c.key;
        EXPECT_EQ(stripe.requests().size() > before, c.reaches_stripe) << c.key;
        EXPECT_TRUE(rows().empty()) << c.key;
        EXPECT_TRUE(store->entries().empty()) << c.key;
    }
}

TEST_F(StripeConnectionTest, TheStoredAccessNeedsItsKey)
{
    // With no Stripe row, the stored access is an empty value, not an error.
    EXPECT_EQ(stripe_connection_key(*data).value(), std::nullopt);

    // A row with no secret reference reports the key as missing.
    auto const id = add_connection(*data, "stripe", "Stripe", R"({"mode":"live","restricted":true})", std::nullopt);
    ASSERT_FALSE(id.is_error());
    auto const missing = stripe_connection_key(*data);
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().text, stripe_key_missing_text);

    ASSERT_FALSE(remove_connection_and_roles(*data, id.value()).is_error());
    // A row added with a key reads it back from the store. A failing store's error text then
    // passes through unchanged.
    ASSERT_FALSE(add_connection(*data, "stripe", "Stripe", "{}", std::string_view("rk_live_kept")).is_error());
    EXPECT_EQ(stripe_connection_key(*data).value()->key, "rk_live_kept");
    store->fail_with(Error { "the keyring is locked" });
    auto const failing = stripe_connection_key(*data);
    // The failure is cleared before the assertions, so the store works again whichever way they
    // turn out.
    store->fail_with(std::nullopt);
    ASSERT_TRUE(failing.is_error());
    EXPECT_EQ(failing.error().text, "the keyring is locked");
}

TEST_F(StripeConnectionTest, ARowLeftWithoutItsKeyGivesWayToTheNextConnect)
{
    // A row whose key is missing does not block a new connect. A refused key leaves that row
    // untouched, while an accepted key leaves exactly one row, carrying the new id and the new
    // key.
    auto const keyless = testing::insert_keyless_stripe_row(*data);
    ASSERT_FALSE(keyless.is_error()) << keyless.error().text;
    EXPECT_EQ(stripe_connection_key(*data).error().text, stripe_key_missing_text);

    // A refused key leaves that row as it was.
    auto const refused = connect("rk_live_51WrongKey");
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().text, stripe_refused_key_text);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].id, keyless.value());

    stripe.set_invoices(numbered_invoices(2));
    auto const reply = connect(stripe.accepted_key());
    ASSERT_FALSE(reply.is_error()) << reply.error().text;
    auto const id = reply.value()["id"].get<std::int64_t>();
    auto const stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, id);
    EXPECT_EQ(stripe_connection_key(*data).value()->key, stripe.accepted_key());

    // A connection with its key still blocks.
    auto const again = connect(stripe.accepted_key());
    ASSERT_TRUE(again.is_error());
    EXPECT_EQ(again.error().text, stripe_already_connected_text);
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(StripeConnectionTest, TheBaseIsStripesOwnUnlessSet)
{
    // Once the setting is deleted, the public API base is used; a set value is returned exactly as
    // stored, trailing slash included.
    data->db.with([](Database& db) { return delete_setting(db, stripe_base_setting); }).release_value();
    EXPECT_EQ(stripe_base_url(*data), "https://api.stripe.com");
    set_base("http://127.0.0.1:9/");
    EXPECT_EQ(stripe_base_url(*data), "http://127.0.0.1:9/");
}

}
}
