/*
 * Base fixture for the AI tests. SetUp builds the data state in TempDirTest's folder and gives it
 * the fixture's memory store, so tests can read that store's entries or make it fail. The helpers
 * wrap add_connection and the settings calls so that any failure is reported with its text.
 */
#pragma once

// A data state on a fresh database file in a private folder, with an in-memory credential store.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "data/connections.h"
#include "data/data_state.h"
#include "data/migrations.h"
#include "data/settings.h"
#include "platform/secret_store_memory.h"
#include "support/data_state_fixture.h"
#include "support/temp_dir.h"

namespace welkinor::testing {

class AiDataTest : public TempDirTest {
protected:
    void SetUp() override
    {
        // DataFile::OnDisk keeps a real database file, which the connection tests read byte by
        // byte.
        data = testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk, store);
    }

    // Returns -1 once the EXPECT has recorded a failed add, so the test can go on without an id.
    std::int64_t add(std::string_view kind, std::string_view config, std::optional<std::string_view> secret)
    {
        auto added = add_connection(*data, kind, "A connection", config, secret);
        EXPECT_FALSE(added.is_error()) << added.error().text;
        return added.is_error() ? -1 : added.value();
    }

    std::optional<std::string> setting(std::string_view key)
    {
        auto value = data->db.with([&](Database& db) { return get_setting(db, key); });
        EXPECT_FALSE(value.is_error()) << value.error().text;
        // A read error maps to nullopt, just like an absent setting, but the EXPECT has already
        // recorded the failure.
        return value.is_error() ? std::nullopt : value.value();
    }

    void put_setting(std::string_view key, std::string_view value)
    {
        auto saved = save_setting(*data, key, value);
        // An ASSERT inside a helper returns only from put_setting; the calling test keeps running.
        ASSERT_FALSE(saved.is_error()) << saved.error().text;
    }

    // Created before SetUp runs, so the data state and the tests share this one store.
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::shared_ptr<DataState> data;
};

}
