// Closing the data file at quit: every change goes into welkinor.db itself, after a write or an
// export that holds the database, for at most the given time.

#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "data/data_state.h"
#include "data/settings.h"
#include "schema_dump.h"
#include "support/data_state_fixture.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::column_texts;
using testing::table_names;

class CloseDataFileTest : public testing::TempDirTest {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(temp / "data");
        data = testing::make_test_data_state(temp / "data", testing::DataFile::OnDisk);
        write("first");
    }

    void write(std::string const& value)
    {
        auto const written = data->db.with([&](Database& db) { return set_setting(db, "k." + value, value); });
        ASSERT_FALSE(written.is_error()) << written.error().text;
    }

    // The settings a copy of welkinor.db made alone holds, as a backup of that one file has them;
    // "no settings table" when the copy lacks even the table.
    std::vector<std::string> settings_in_a_copy_alone()
    {
        std::filesystem::remove_all(temp / "copy");
        std::filesystem::create_directories(temp / "copy");
        std::filesystem::copy_file(file(), temp / "copy" / "welkinor.db");
        auto copy = Database::open_file(temp / "copy" / "welkinor.db");
        EXPECT_FALSE(copy.is_error());
        if (copy.is_error())
            return {};
        if (table_names(copy.value()) == std::vector<std::string> {})
            return { "no settings table" };
        return column_texts(copy.value(), "SELECT value FROM settings WHERE key <> 'data_file.id' ORDER BY key");
    }

    std::filesystem::path file() const { return temp / "data" / "welkinor.db"; }

    std::shared_ptr<DataState> data;
};

TEST_F(CloseDataFileTest, EveryChangeEndsUpInTheFileItselfAndLaterWorkReachesNoFile)
{
    // While open, the change sits in the WAL beside the file.
    ASSERT_GT(std::filesystem::file_size(file().string() + "-wal"), 0u);
    EXPECT_EQ(settings_in_a_copy_alone(), std::vector<std::string> { "no settings table" });

    auto const closed = close_data_file(*data, 1s);
    ASSERT_FALSE(closed.is_error()) << closed.error().text;
    EXPECT_EQ(settings_in_a_copy_alone(), std::vector<std::string> { "first" });
    EXPECT_FALSE(std::filesystem::exists(file().string() + "-wal"));

    // Work that comes after the close fails and changes nothing.
    auto const late = data->db.with([](Database& db) { return set_setting(db, "k.late", "late"); });
    EXPECT_TRUE(late.is_error());
    EXPECT_EQ(settings_in_a_copy_alone(), std::vector<std::string> { "first" });
}

// An export or a write holds the database: the close waits for it, for at most its limit.
TEST_F(CloseDataFileTest, AWriteThatEndsWithinTheLimitIsInTheFile)
{
    std::latch held(1);
    std::thread writer([&] {
        (void)data->db.with([&](Database& db) {
            held.count_down();
            std::this_thread::sleep_for(200ms);
            return set_setting(db, "k.second", "second");
        });
    });
    held.wait();
    auto const closed = close_data_file(*data, 10s);
    writer.join();
    ASSERT_FALSE(closed.is_error()) << closed.error().text;
    EXPECT_EQ(settings_in_a_copy_alone(), (std::vector<std::string> { "first", "second" }));
}

TEST_F(CloseDataFileTest, AWriteHeldPastTheLimitLeavesTheFileOpenAndItsChangesKept)
{
    std::latch held(1);
    std::latch release(1);
    std::thread writer([&] {
        (void)data->db.with([&](Database& db) {
            held.count_down();
            release.wait();
            return set_setting(db, "k.second", "second");
        });
    });
    held.wait();
    auto const started = std::chrono::steady_clock::now();
    auto const closed = close_data_file(*data, 100ms);
    auto const waited = std::chrono::steady_clock::now() - started;
    release.count_down();
    writer.join();
    ASSERT_TRUE(closed.is_error());
    EXPECT_EQ(closed.error().text, "a write or an export still held the data file");
    EXPECT_GE(waited, 100ms);
    // Still open: the write landed, and the next open of the file finds it through the WAL.
    write("third");
    data.reset();
    auto reopened = testing::make_test_data_state(temp / "data", testing::DataFile::OnDisk);
    EXPECT_EQ(reopened->db.with([](Database& db) { return column_texts(db, "SELECT value FROM settings WHERE key <> 'data_file.id' ORDER BY key"); }),
        (std::vector<std::string> { "first", "second", "third" }));
}

}
}
