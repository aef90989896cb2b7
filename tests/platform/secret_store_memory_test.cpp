/*
 * Tests MemorySecretStore, an in-memory SecretStore whose entries() exposes its whole map so tests
 * can check state directly. It lists names in sorted order and treats overwriting and repeated
 * removal as success. It can also be switched into a mode where every call returns a given error
 * without changing the map.
 */
#include "platform/secret_store_memory.h"

#include <gtest/gtest.h>

namespace welkinor {
namespace {

using Entries = std::map<std::string, std::string>;

TEST(MemorySecretStore, SetGetOverwriteRemove)
{
    MemorySecretStore store;
    EXPECT_EQ(store.get("connection-1").value(), std::nullopt);

    ASSERT_FALSE(store.set("connection-1", "one").is_error());
    ASSERT_FALSE(store.set("connection-2", "two").is_error());
    // Setting an existing name replaces its secret instead of adding a second entry.
    ASSERT_FALSE(store.set("connection-1", "uno").is_error());
    EXPECT_EQ(store.get("connection-1").value(), "uno");
    EXPECT_EQ(store.entries(), (Entries { { "connection-1", "uno" }, { "connection-2", "two" } }));

    ASSERT_FALSE(store.remove("connection-1").is_error());
    // A second remove of an entry that is already gone still succeeds.
    EXPECT_FALSE(store.remove("connection-1").is_error());
    EXPECT_EQ(store.get("connection-1").value(), std::nullopt);
    EXPECT_EQ(store.entries(), (Entries { { "connection-2", "two" } }));
}

TEST(MemorySecretStore, EntryNamesAreInNameOrder)
{
    MemorySecretStore store;
    EXPECT_EQ(store.entry_names().value(), std::vector<std::string> {});
    for (auto const* entry : { "connection-2", "bot-token", "connection-10" })
        ASSERT_FALSE(store.set(entry, "secret").is_error());
    // Plain string order puts connection-10 before connection-2.
    EXPECT_EQ(store.entry_names().value(), (std::vector<std::string> { "bot-token", "connection-10", "connection-2" }));
}

TEST(MemorySecretStore, FailingStoreRefusesEveryCallAndChangesNothing)
{
    MemorySecretStore store;
    ASSERT_FALSE(store.set("connection-1", "kept").is_error());
    // From here on, every call returns this error until fail_with(std::nullopt) clears it.
    store.fail_with(Error { "keyring broken" });

    EXPECT_EQ(store.set("connection-2", "new").error().text, "keyring broken");
    EXPECT_EQ(store.get("connection-1").error().text, "keyring broken");
    EXPECT_EQ(store.remove("connection-1").error().text, "keyring broken");
    EXPECT_EQ(store.entry_names().error().text, "keyring broken");
    // The refused set added no entry, and the refused remove kept connection-1.
    EXPECT_EQ(store.entries(), (Entries { { "connection-1", "kept" } }));

    store.fail_with(std::nullopt);
    EXPECT_EQ(store.get("connection-1").value(), "kept");
}

}
}
