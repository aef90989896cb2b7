// The export archive, read back with libzip: its entries, their form, and the database copy.

#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include "data/connections.h"
#include "data/export_archive.h"
#include "data/migrations.h"
#include "data/settings.h"
#include "platform/secret_store_memory.h"
#include "support/data_state_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using testing::names_in;
using testing::read_file_bytes;

// The secret given to the added connection; the copy's raw bytes are searched for it to show it
// never reaches the database file.
constexpr std::string_view connection_secret_text = "sk-live-91c2e0";
// Saved under the connector key setting in one test, then searched for in the copy's bytes and
// read back from the live data.
constexpr std::string_view connector_key = "Zq8vR2mN5xT1pL7kW3yB9cH4dF6gJ0sA";

// One entry as libzip reports it: stored name, compression method, modification time, host system,
// external attributes and the uncompressed contents.
struct ArchiveEntry {
    std::string name;
    std::uint16_t compression { 0 };
    std::time_t modified { 0 };
    std::uint8_t system { 0 };
    std::uint32_t attributes { 0 };
    std::string bytes;
};

// Deleter for the unique_ptr; zip_discard frees the handle without writing anything, which is all
// a read-only archive needs.
struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// Every entry of the archive in stored order; fails the test when the archive does not read.
std::vector<ArchiveEntry> read_archive(std::filesystem::path const& path)
{
    int code = 0;
    // ZIP_CHECKCONS makes libzip check the archive's consistency on open, so a damaged or
    // half-written archive fails here rather than reading in part.
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    EXPECT_TRUE(archive) << "zip_open error " << code;
    if (!archive)
        return {};
    std::vector<ArchiveEntry> entries;
    auto const count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        auto const at = static_cast<zip_uint64_t>(index);
        zip_stat_t stat;
        EXPECT_EQ(zip_stat_index(archive.get(), at, 0, &stat), 0);
        // stat.mtime comes back in local time, hence the comparison with start_of_1980; system and
        // attributes start at zero and are filled by the next call.
        ArchiveEntry entry { stat.name, stat.comp_method, stat.mtime, 0, 0, {} };
        // With a Unix host system, the upper 16 bits of the external attributes carry the file's
        // mode, which the first test checks.
        EXPECT_EQ(zip_file_get_external_attributes(archive.get(), at, 0, &entry.system, &entry.attributes), 0);
        // stat.size is the uncompressed size, so the buffer holds the whole entry and the read
        // below must return exactly that many bytes.
        entry.bytes.resize(stat.size);
        zip_file_t* file = zip_fopen_index(archive.get(), at, 0);
        EXPECT_NE(file, nullptr);
        if (file) {
            EXPECT_EQ(zip_fread(file, entry.bytes.data(), stat.size), static_cast<zip_int64_t>(stat.size));
            zip_fclose(file);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// 1980-01-01 00:00:00 as libzip reads a DOS date back: in local time.
std::time_t start_of_1980()
{
    std::tm local {};
    // tm_year counts from 1900 and tm_mon from zero.
    local.tm_year = 80;
    local.tm_mon = 0;
    local.tm_mday = 1;
    // -1 lets mktime work out whether daylight saving applies, so the result matches libzip's own
    // local-time conversion.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// Each test gets a data folder and a Downloads folder under its own temp dir, and a data state
// already holding one connection and one setting.
class ExportArchiveTest : public testing::TempDirTest {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(data_dir);
        std::filesystem::create_directories(downloads);
        // An on-disk data file, so the export copies a real file; the in-memory form is tested on
        // its own below.
        data = testing::make_test_data_state(data_dir, testing::DataFile::OnDisk);
        // The connection with its secret and the saved setting give the copy something to check;
        // both must succeed or the checks below mean nothing.
        ASSERT_FALSE(add_connection(*data, "ai", "OpenAI", R"({"preset":"openai"})", connection_secret_text).is_error());
        ASSERT_FALSE(save_setting(*data, "wizard.done", "1").is_error());
    }

    // The archive's database entry written out and opened, as a person's SQLite viewer would.
    Database open_exported_database(ArchiveEntry const& entry)
    {
        auto const path = temp / "opened.db";
        // The temporary stream is flushed and closed at the end of this statement, before SQLite
        // opens the path.
        std::ofstream(path, std::ios::binary) << entry.bytes;
        auto database = Database::open_file(path);
        EXPECT_FALSE(database.is_error());
        return database.release_value();
    }

    std::filesystem::path const data_dir = temp / "data";
    std::filesystem::path const downloads = temp / "Downloads";
    // The exact name the export is asked to write, so checks on the folder can expect it and
    // nothing else.
    std::filesystem::path const target = downloads / "welkinor-export-20261214-100507.zip";
    std::shared_ptr<DataState> data;
};

TEST_F(ExportArchiveTest, HoldsTheDatabaseCopyThenTheReadmeInFixedForm)
{
    auto const written = write_export_archive(*data, target);
    ASSERT_FALSE(written.is_error()) << written.error().text;

    // Only the archive is left in the folder: no temporary copy or journal remains after a
    // successful export.
    EXPECT_EQ(names_in(downloads), std::set<std::string> { target.filename().string() });
    auto const entries = read_archive(target);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "welkinor.db");
    EXPECT_EQ(entries[1].name, "README.txt");
    for (auto const& entry : entries) {
        SCOPED_TRACE(entry.name);
        // Every entry is deflated, dated at the DOS epoch rather than the time of export, and
        // marked as a regular Unix file of mode 0644 (S_IFREG | 0644, octal 100644, shifted into
        // the upper half), so the form does not depend on when or where the export ran.
        EXPECT_EQ(entry.compression, ZIP_CM_DEFLATE);
        EXPECT_EQ(entry.modified, start_of_1980());
        EXPECT_EQ(entry.system, ZIP_OPSYS_UNIX);
        EXPECT_EQ(entry.attributes >> 16, static_cast<std::uint32_t>(S_IFREG | 0644));
    }
    EXPECT_EQ(entries[1].bytes, export_readme_text);
    // The README is a fixed text of 314 bytes with LF line ends only.
    EXPECT_EQ(entries[1].bytes.size(), 314u);
    EXPECT_EQ(entries[1].bytes.find('\r'), std::string::npos);

    auto copy = open_exported_database(entries[0]);
    // The copy opens as a database at the current schema version.
    EXPECT_EQ(read_user_version(copy).value(), current_schema_version);
    auto const connections = query_connections(copy);
    ASSERT_FALSE(connections.is_error()) << connections.error().text;
    ASSERT_EQ(connections->size(), 1u);
    EXPECT_EQ(connections->front().name, "OpenAI");
    // The copy keeps the data file's identity, and with it the names of the secrets it finds on
    // this account.
    EXPECT_EQ(connections->front().secret_ref, testing::own_entry_name(*data, 1));
    // The live file's identity is read through the data state's database and must exist before the
    // copy can be compared with it.
    auto const own_id = data->db.with([](Database& db) { return get_setting(db, "data_file.id"); }).value();
    ASSERT_TRUE(own_id.has_value());
    EXPECT_EQ(get_setting(copy, "data_file.id").value(), own_id);
    EXPECT_EQ(get_setting(copy, "wizard.done").value(), "1");
    // The secret text is absent from the copy's bytes: the row holds only the name of the secret
    // store entry.
    EXPECT_EQ(entries[0].bytes.find(connection_secret_text), std::string::npos);
}

// The umask the process runs with while this lives.
class Umask {
public:
    // umask returns the previous mask, which is kept so the destructor can put it back.
    explicit Umask(mode_t mask)
        : m_before(::umask(mask))
    {
    }
    // Restoring on destruction keeps the mask from reaching later tests, even when an assertion
    // ends a test early.
    ~Umask() { ::umask(m_before); }
    // Not copyable, so only one object restores a given earlier mask.
    Umask(Umask const&) = delete;
    Umask& operator=(Umask const&) = delete;

private:
    mode_t m_before;
};

// The archive holds the log, mail subjects and drafts: however open the umask (022 leaves new
// files readable by every account, as is usual) and whatever file it replaces, only its owner
// may read it. Its work file is made private from the start, so it is never wider on the way.
TEST_F(ExportArchiveTest, TheArchiveIsReadableByItsOwnerAlone)
{
    // With 022, a file created with mode 0666 ends up 0644, readable by every account, so a 0600
    // result shows the export narrowed it itself.
    Umask const usual(022);
    struct Case {
        char const* name;
        std::optional<std::filesystem::perms> earlier;
    };
    Case const cases[] {
        { "a new archive", std::nullopt },
        { "over an archive readable by all", std::filesystem::perms(0644) },
        { "over a private archive", std::filesystem::perms(0600) },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case starts without the archive, then creates the earlier file it names, if any.
        std::filesystem::remove(target);
        if (test.earlier) {
            std::ofstream(target, std::ios::binary) << "an earlier export";
            // replace sets exactly these bits, overriding whatever the umask gave the file just
            // made.
            std::filesystem::permissions(target, *test.earlier, std::filesystem::perm_options::replace);
        }

        auto const written = write_export_archive(*data, target);

        ASSERT_FALSE(written.is_error()) << written.error().text;
        auto const mode = static_cast<unsigned>(std::filesystem::status(target).permissions());
        // Printed in octal on failure, so 0644 reads as such rather than as 420.
        EXPECT_EQ(mode, 0600u) << std::oct << mode;
        EXPECT_EQ(names_in(downloads), std::set<std::string> { target.filename().string() });
        // The replaced file is a complete archive again, not the earlier text.
        EXPECT_EQ(read_archive(target).size(), 2u);
    }
}

TEST_F(ExportArchiveTest, ASecondExportReplacesTheFirstAndSeesNewData)
{
    ASSERT_FALSE(write_export_archive(*data, target).is_error());
    // A second connection, without a secret, added after the first export; the second export must
    // carry it.
    ASSERT_FALSE(add_connection(*data, "mail", "Work", "{}", std::nullopt).is_error());

    auto const written = write_export_archive(*data, target);
    ASSERT_FALSE(written.is_error()) << written.error().text;

    EXPECT_EQ(names_in(downloads), std::set<std::string> { target.filename().string() });
    auto const entries = read_archive(target);
    ASSERT_EQ(entries.size(), 2u);
    auto copy = open_exported_database(entries[0]);
    // Two connections show the copy was taken afresh, not reused from the first archive.
    EXPECT_EQ(query_connections(copy)->size(), 2u);
}

TEST_F(ExportArchiveTest, TheConnectorKeyStaysOutOfTheCopy)
{
    ASSERT_FALSE(save_setting(*data, "mcp.key", connector_key).is_error());
    // An ordinary setting saved beside the key, to show the export drops only the key.
    ASSERT_FALSE(save_setting(*data, "mcp.port", "47616").is_error());

    ASSERT_FALSE(write_export_archive(*data, target).is_error());

    auto const entries = read_archive(target);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].bytes.find(connector_key), std::string::npos);
    auto copy = open_exported_database(entries[0]);
    // The copy lacks the key setting altogether while the port setting stays.
    EXPECT_EQ(get_setting(copy, "mcp.key").value(), std::nullopt);
    EXPECT_EQ(get_setting(copy, "mcp.port").value(), "47616");
    // The live data keeps its key.
    EXPECT_EQ(data->db.with([](Database& db) { return get_setting(db, "mcp.key"); }).value(), connector_key);
}

TEST_F(ExportArchiveTest, AnInMemoryDatabaseExportsToo)
{
    // An in-memory data state, with no on-disk file for the export to copy from.
    auto fallback = testing::make_test_data_state(data_dir, testing::DataFile::InMemory, nullptr, "failed");
    ASSERT_FALSE(save_setting(*fallback, "wizard.done", "1").is_error());

    auto const written = write_export_archive(*fallback, target);
    ASSERT_FALSE(written.is_error()) << written.error().text;

    auto const entries = read_archive(target);
    ASSERT_EQ(entries.size(), 2u);
    auto copy = open_exported_database(entries[0]);
    EXPECT_EQ(read_user_version(copy).value(), current_schema_version);
    EXPECT_EQ(get_setting(copy, "wizard.done").value(), "1");
}

TEST_F(ExportArchiveTest, AFolderThatIsNotThereIsNamedAndNotMade)
{
    // Neither the folder nor the archive exists.
    auto const missing = temp / "no-such-folder" / target.filename();

    auto const written = write_export_archive(*data, missing);

    ASSERT_TRUE(written.is_error());
    // The error names the folder and carries the system's text for the failure.
    EXPECT_EQ(written.error().text,
        "Welkinor could not save the export in " + (temp / "no-such-folder").string() + ": No such file or directory");
    // The export does not create missing folders.
    EXPECT_FALSE(std::filesystem::exists(temp / "no-such-folder"));
    EXPECT_TRUE(names_in(downloads).empty());
}

TEST_F(ExportArchiveTest, AnArchiveThatCannotBeWrittenLeavesNoTemporaryCopy)
{
    // A folder in the archive's place: the copy is made, the archive cannot take the name.
    std::filesystem::create_directory(target);

    auto const written = write_export_archive(*data, target);

    ASSERT_TRUE(written.is_error());
    // The message names the folder, then a reason that differs by system, so only its start is
    // compared.
    EXPECT_TRUE(written.error().text.starts_with("could not write the export archive into " + downloads.string() + ": "))
        << written.error().text;
    // The folder keeps the archive's name from being taken; it stays empty, and no temporary copy
    // remains beside it.
    EXPECT_EQ(names_in(downloads), std::set<std::string> { target.filename().string() });
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_TRUE(names_in(target).empty());
}

// What exports cut off by a kill leave in the folder (the copy with SQLite's journal beside it, and
// the archive the ZIP writer was still filling), next to files that are not an export's work.
class ExportLeftoversTest : public ExportArchiveTest {
protected:
    void SetUp() override
    {
        ExportArchiveTest::SetUp();
        // The .zip. leftovers get truncated archive bytes, the others the text SQLite files start
        // with, so removal cannot rely on valid contents.
        auto const half_archive = std::string("PK\x03\x04") + std::string(300, 'z');
        for (auto const& name : leftovers)
            std::ofstream(downloads / name, std::ios::binary) << (name.find(".zip.") != std::string::npos ? half_archive : "SQLite format 3");
        for (auto const& name : others)
            std::ofstream(downloads / name, std::ios::binary) << "kept: " << name;
        // Named like work files, but not files an export makes: a folder and a link.
        std::filesystem::create_directory(downloads / "welkinor-export-20261213-231501.db.tmp");
        std::ofstream(downloads / "welkinor-export-20261213-231501.db.tmp" / "inside.txt") << "kept";
        std::ofstream(temp / "elsewhere.txt") << "kept";
        // A link named like an archive work file, pointing outside the folder; the sweep must
        // leave both the link and its target alone.
        std::filesystem::create_symlink(temp / "elsewhere.txt", downloads / "welkinor-export-20261213-231502.zip.Lk9m2P");
    }

    // Everything but the leftovers is still there, unchanged.
    void expect_others_untouched()
    {
        for (auto const& name : others)
            EXPECT_EQ(read_file_bytes(downloads / name), "kept: " + name);
        EXPECT_EQ(read_file_bytes(downloads / "welkinor-export-20261213-231501.db.tmp" / "inside.txt"), "kept");
        EXPECT_TRUE(std::filesystem::is_symlink(downloads / "welkinor-export-20261213-231502.zip.Lk9m2P"));
        EXPECT_EQ(read_file_bytes(temp / "elsewhere.txt"), "kept");
    }

    // The listing expected after a sweep: the names given, every file in others, and the two
    // decoys, the folder and the link.
    std::set<std::string> names_left_besides(std::set<std::string> names)
    {
        names.insert(others.begin(), others.end());
        names.insert("welkinor-export-20261213-231501.db.tmp");
        names.insert("welkinor-export-20261213-231502.zip.Lk9m2P");
        return names;
    }

    // Each has a stamp (eight digits, a dash, six digits) or the word export, then either .db.tmp,
    // bare or with -journal, -wal or -shm, or .zip. and six letters and digits.
    std::vector<std::string> const leftovers {
        "welkinor-export-20261213-231500.db.tmp",
        "welkinor-export-20261213-231500.db.tmp-journal",
        "welkinor-export-20261213-231500.zip.Xb3kQ9",
        "welkinor-export-20261214-100507.db.tmp-wal",
        "welkinor-export-20261214-100507.db.tmp-shm",
        "welkinor-export-export.db.tmp",
        "welkinor-export-export.zip.a1B2c3",
    };
    // Near misses the sweep must keep: finished archives, other endings after .zip. or .db.tmp, a
    // seven-digit date, a wrong separator, another word or prefix, and unrelated files.
    std::vector<std::string> const others {
        "welkinor-export-20261212-080000.zip", // a finished export
        "welkinor-export-export.zip",
        "welkinor-export-20261213-231500.zip.backup1",
        "welkinor-export-20261213-231500.zip.part",
        "welkinor-export-20261213-231500.zip.Xb3k-9",
        "welkinor-export-20261213-231500.db.tmp.old",
        "welkinor-export-20261213-231500.db.tmp-other",
        "welkinor-export-2026121-231500.db.tmp",
        "welkinor-export-20261213x231500.db.tmp",
        "welkinor-export-exports.db.tmp",
        "other-export-20261213-231500.db.tmp",
        "welkinor.db.tmp",
        "notes.txt",
    };
};

TEST_F(ExportLeftoversTest, TheNextExportRemovesThemAndNothingElse)
{
    // Leftovers go even when they share the new archive's stamp, as the -wal and -shm files do
    // here.
    auto const written = write_export_archive(*data, target);

    ASSERT_FALSE(written.is_error()) << written.error().text;
    EXPECT_EQ(names_in(downloads), names_left_besides({ target.filename().string() }));
    expect_others_untouched();
    EXPECT_EQ(read_archive(target).size(), 2u);
}

TEST_F(ExportLeftoversTest, TheStartRemovesThemAndNothingElse)
{
    // The sweep returns the full path of each file it removed, each directly inside the folder.
    auto removed = remove_export_leftovers(downloads);

    std::set<std::string> removed_names;
    for (auto const& path : removed) {
        EXPECT_EQ(path.parent_path(), downloads);
        removed_names.insert(path.filename().string());
    }
    EXPECT_EQ(removed_names, std::set<std::string>(leftovers.begin(), leftovers.end()));
    EXPECT_EQ(names_in(downloads), names_left_besides({}));
    expect_others_untouched();
    // A missing folder yields an empty list rather than an error.
    EXPECT_TRUE(remove_export_leftovers(temp / "no-such-folder").empty());
}

TEST(ExportNameTest, StampIsTheLocalTimeInTheGivenZone)
{
    using namespace std::chrono;
    // The same UTC instant formatted in each zone; the 900 ms are dropped, since the stamp stops
    // at seconds.
    auto const at = sys_days(2026y / December / 14) + 9h + 5min + 7s + 900ms;
    struct Case {
        char const* zone;
        std::string stamp;
    };
    // New York, five hours behind UTC in winter, turns 09:05:07 into 04:05:07; Pago Pago, eleven
    // behind, falls on the previous day; Kiritimati, fourteen ahead, stays on the same day at
    // 23:05:07.
    for (auto const& [zone, stamp] : std::vector<Case> {
             { "Europe/Amsterdam", "20261214-100507" },
             { "America/New_York", "20261214-040507" },
             { "Pacific/Kiritimati", "20261214-230507" },
             { "Pacific/Pago_Pago", "20261213-220507" },
         }) {
        EXPECT_EQ(export_timestamp(at, date::locate_zone(zone)), stamp) << zone;
    }
    // Without a zone the stamp is the fixed word export, which the leftover names also allow.
    EXPECT_EQ(export_timestamp(at, nullptr), "export");
}

TEST(ExportNameTest, ArchiveIsNamedAfterTheStamp)
{
    // The archive path is the folder joined with welkinor-export-, the stamp and .zip.
    EXPECT_EQ(export_archive_path("/home/ann/Downloads", "20261214-100507"),
        std::filesystem::path("/home/ann/Downloads/welkinor-export-20261214-100507.zip"));
    EXPECT_EQ(export_archive_path("/home/ann", "export"), std::filesystem::path("/home/ann/welkinor-export-export.zip"));
}

}
}
