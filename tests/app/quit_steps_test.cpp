// The steps of a quit while an export holds the database: none of them waits for it beyond the
// close's own limit, the connector's file is written only with a key read before, a switch-on that
// ends after the quit leaves the connector off, and the note that the close gave up never ends
// the quit.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "app/data_commands.h"
#include "app/quit_steps.h"
#include "core/managed_state.h"
#include "core/runtime.h"
#include "core/standard_error.h"
#include "data/settings.h"
#include "jobs/registry.h"
#include "jobs/seed_jobs.h"
#include "mcp/mcp_commands.h"
#include "mcp/mcp_file.h"
#include "mcp/mcp_server.h"
#include "mcp/mcp_settings.h"
#include "mcp/mcp_state.h"
#include "support/broken_pipe_signal.h"
#include "support/data_state_fixture.h"
#include "support/files.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::read_file_bytes;

// A disk on which the export's copy stalls: while this is installed, the first write into a file
// named "….db.tmp" (the copy an export makes under the database lock) waits until `release`, as
// the copy of a large data file keeps the database for seconds. Every other file works as usual.
// The connections that reach the copy must be opened while it is installed.
class StallingCopyDisk {
public:
    StallingCopyDisk()
        : m_default(sqlite3_vfs_find(nullptr))
        , m_vfs(*m_default)
    {
        s_installed = this;
        m_vfs.zName = "welkinor-stalling-copy";
        m_vfs.xOpen = open;
        sqlite3_vfs_register(&m_vfs, 1);
    }

    ~StallingCopyDisk()
    {
        release();
        sqlite3_vfs_unregister(&m_vfs);
        sqlite3_vfs_register(m_default, 1);
        s_installed = nullptr;
    }

    StallingCopyDisk(StallingCopyDisk const&) = delete;
    StallingCopyDisk& operator=(StallingCopyDisk const&) = delete;

    // Whether a write into the copy waits now, within `limit`.
    bool wait_until_stalled(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_stalled; });
    }

    void release()
    {
        std::scoped_lock const lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

    // The next copy stalls as the first did.
    void stall_again()
    {
        std::scoped_lock const lock(m_mutex);
        m_stalled = false;
        m_released = false;
    }

private:
    static int open(sqlite3_vfs*, char const* name, sqlite3_file* file, int flags, int* out_flags)
    {
        auto& disk = *s_installed;
        int const opened = disk.m_default->xOpen(disk.m_default, name, file, flags, out_flags);
        if (opened != SQLITE_OK || !name || !file->pMethods || !std::string_view(name).ends_with(".db.tmp"))
            return opened;
        disk.m_methods = *file->pMethods;
        disk.m_write = disk.m_methods.xWrite;
        disk.m_methods.xWrite = write;
        file->pMethods = &disk.m_methods;
        return opened;
    }

    static int write(sqlite3_file* file, void const* bytes, int amount, sqlite3_int64 offset)
    {
        auto& disk = *s_installed;
        {
            std::unique_lock lock(disk.m_mutex);
            disk.m_stalled = true;
            disk.m_changed.notify_all();
            disk.m_changed.wait(lock, [&] { return disk.m_released; });
        }
        return disk.m_write(file, bytes, amount, offset);
    }

    static inline StallingCopyDisk* s_installed { nullptr };
    sqlite3_vfs* m_default;
    sqlite3_vfs m_vfs;
    sqlite3_io_methods m_methods {};
    int (*m_write)(sqlite3_file*, void const*, int, sqlite3_int64) { nullptr };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stalled { false };
    bool m_released { false };
};

// Standard error on a pipe of the test's while this lives, as the program's is on its terminal
// or on whatever started it.
class StandardErrorPipe {
public:
    StandardErrorPipe()
    {
        EXPECT_EQ(::pipe2(m_ends, O_CLOEXEC), 0);
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        EXPECT_GE(m_saved, 0);
        EXPECT_EQ(::dup2(m_ends[1], STDERR_FILENO), STDERR_FILENO);
    }

    ~StandardErrorPipe()
    {
        restore();
        if (m_ends[0] >= 0)
            ::close(m_ends[0]);
    }

    StandardErrorPipe(StandardErrorPipe const&) = delete;
    StandardErrorPipe& operator=(StandardErrorPipe const&) = delete;

    // The reader goes, as a terminal closes or the program's output is piped into one that quit.
    void close_reader()
    {
        ::close(m_ends[0]);
        m_ends[0] = -1;
    }

    // Standard error back as it was, and what was written to it meanwhile.
    std::string restore_and_read()
    {
        restore();
        std::string text;
        std::array<char, 4096> buffer {};
        for (ssize_t got; m_ends[0] >= 0 && (got = ::read(m_ends[0], buffer.data(), buffer.size())) > 0;)
            text.append(buffer.data(), static_cast<std::size_t>(got));
        return text;
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        ::close(m_ends[1]);
        m_saved = -1;
    }

    int m_ends[2] { -1, -1 };
    int m_saved { -1 };
};

enum class KeyRead {
    Never,
    BeforeTheQuit,
};

// The program's state objects as setup builds them, on a data file in `folder`.
struct QuitState {
    QuitState(Runtime& runtime, std::filesystem::path const& folder)
        : data(testing::make_test_data_state(folder, testing::DataFile::OnDisk))
    {
        auto jobs = builtin_jobs();
        EXPECT_FALSE(jobs.is_error()) << jobs.error().text;
        auto approvals = new_approvals_state(runtime, data, job_names(jobs.value()));
        auto scheduler = new_scheduler_state(data, approvals, job_map(jobs.value()));
        seed_jobs(*scheduler);
        mcp = new_mcp_state(runtime, folder, data, approvals, scheduler);
        state.manage(data);
        state.manage(mcp);
    }

    std::shared_ptr<DataState> data;
    std::shared_ptr<McpState> mcp;
    ManagedState state;
};

class QuitStepsTest : public testing::TempDirTest {
protected:
    std::filesystem::path const data_dir = temp / "data";
    std::filesystem::path const downloads = temp / "Downloads";
    // Installed before any connection opens.
    StallingCopyDisk disk;
    Runtime runtime;
};

// The connector is off, as it is by default: its key has not been read unless something asked for
// it. The quit takes no longer than the close's limit, whatever the export does; mcp.json gets
// the key read before, and is left as an earlier run left it when there is none.
TEST_F(QuitStepsTest, AQuitDuringAnExportWaitsNoLongerThanTheCloseAndTheDataFileStaysWhole)
{
    struct Case {
        char const* name;
        KeyRead key;
    };
    Case const cases[] = {
        { "the key never read", KeyRead::Never },
        { "the key read before", KeyRead::BeforeTheQuit },
    };
    std::string const earlier_file = mcp_json_text("earlier-key", 47616, McpRunning::Yes);
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::create_directories(data_dir);
        std::filesystem::create_directories(downloads);
        {
            QuitState running(runtime, data_dir);
            auto const written = running.data->db.with([](Database& db) { return set_setting(db, "wizard.done", "1"); });
            ASSERT_FALSE(written.is_error()) << written.error().text;
            std::ofstream(data_dir / "mcp.json", std::ios::binary) << earlier_file;
            std::string key;
            if (test.key == KeyRead::BeforeTheQuit)
                key = mcp_key(*running.mcp);

            auto exporting = std::async(std::launch::async, [&] {
                return export_data_into(*running.data, downloads, temp.path(), std::chrono::system_clock::now(), nullptr);
            });
            ASSERT_TRUE(disk.wait_until_stalled(20s));
            auto quitting = std::async(std::launch::async, [&] { run_quit_steps(running.state, QuitLimits { 0s, 50ms }); });
            bool const quit = quitting.wait_for(20s) == std::future_status::ready;
            disk.release();
            quitting.get();
            auto const exported = exporting.get();
            EXPECT_TRUE(quit) << "the quit waited for the export";
            EXPECT_FALSE(exported.is_error()) << exported.error().text;
            EXPECT_EQ(read_file_bytes(data_dir / "mcp.json"),
                test.key == KeyRead::Never ? earlier_file : mcp_json_text(key, 0, McpRunning::No));
        }
        // The close gave up and left the file open: nothing is lost, the next open finds every
        // change through the WAL.
        auto const reopened = testing::make_test_data_state(data_dir, testing::DataFile::OnDisk);
        EXPECT_EQ(reopened->db.with([](Database& db) { return get_setting(db, "wizard.done"); }).value(), "1");
        std::filesystem::remove_all(data_dir);
        std::filesystem::remove_all(downloads);
        disk.stall_again();
    }
}

// The person switched the connector on while an export held the database, then quit: the switch
// waits for the database and goes on after the quit stopped the connector. The program is ending,
// so nothing may listen any more and mcp.json must keep saying that nothing runs.
TEST_F(QuitStepsTest, ASwitchOnThatEndsAfterTheQuitLeavesTheConnectorOff)
{
    std::filesystem::create_directories(data_dir);
    std::filesystem::create_directories(downloads);
    QuitState running(runtime, data_dir);
    // Tests never take the product's port.
    ASSERT_FALSE(running.data->db.with([](Database& db) { return set_setting(db, "mcp.port", "0"); }).is_error());
    auto const key = mcp_key(*running.mcp);

    auto exporting = std::async(std::launch::async, [&] {
        return export_data_into(*running.data, downloads, temp.path(), std::chrono::system_clock::now(), nullptr);
    });
    ASSERT_TRUE(disk.wait_until_stalled(20s));
    auto switching = std::make_shared<testing::TaskOutcome<Result<json::OrderedJson>>>();
    spawn(runtime, "switching on", testing::capture_outcome(mcp_configure(running.mcp, "read"), switching));
    run_quit_steps(running.state, QuitLimits { 0s, 50ms });
    disk.release();
    ASSERT_TRUE(testing::wait_until([&] { return switching->done.load(); }));
    auto const exported = exporting.get();
    EXPECT_FALSE(exported.is_error()) << exported.error().text;

    EXPECT_EQ(mcp_served_port(*running.mcp), 0);
    EXPECT_EQ(read_file_bytes(data_dir / "mcp.json"), mcp_json_text(key, 0, McpRunning::No));
}

enum class Reader {
    Reading,
    Gone,
};

// The close gives up and says so on standard error. Whether anyone reads it or the write fails
// (the terminal closed, the reader of a pipe quit), the quit steps end as usual, so the program
// ends with its code.
TEST_F(QuitStepsTest, AQuitWhoseNoteCannotBeWrittenEndsAsAnyOther)
{
    // Only what every program's start does first (the programs' own test checks that they do)
    // keeps the note to a pipe nobody reads from ending this process with SIGPIPE: not what an
    // earlier test left.
    testing::default_broken_pipe_signal();
    ignore_broken_pipes();
    struct Case {
        char const* name;
        Reader reader;
    };
    Case const cases[] {
        { "standard error read", Reader::Reading },
        { "its reader gone", Reader::Gone },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::create_directories(data_dir);
        std::filesystem::create_directories(downloads);
        {
            QuitState running(runtime, data_dir);
            auto exporting = std::async(std::launch::async, [&] {
                return export_data_into(*running.data, downloads, temp.path(), std::chrono::system_clock::now(), nullptr);
            });
            ASSERT_TRUE(disk.wait_until_stalled(20s));
            std::string said;
            {
                StandardErrorPipe standard_error;
                if (test.reader == Reader::Gone)
                    standard_error.close_reader();
                auto quitting = std::async(std::launch::async, [&] { run_quit_steps(running.state, QuitLimits { 0s, 50ms }); });
                bool const quit = quitting.wait_for(20s) == std::future_status::ready;
                disk.release();
                EXPECT_TRUE(quit) << "the quit waited for the export";
                EXPECT_NO_THROW(quitting.get());
                said = standard_error.restore_and_read();
            }
            if (test.reader == Reader::Reading) {
                EXPECT_TRUE(said.starts_with("welkinor: the data file was not closed: ")) << said;
            }
            auto const exported = exporting.get();
            EXPECT_FALSE(exported.is_error()) << exported.error().text;
        }
        std::filesystem::remove_all(data_dir);
        std::filesystem::remove_all(downloads);
        disk.stall_again();
    }
}

}
}
