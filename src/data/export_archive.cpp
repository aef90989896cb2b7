#include "data/export_archive.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/zip_writer.h"
#include "data/database.h"

namespace welkinor {

namespace {

// 1980-01-01 00:00:00: the earliest a ZIP entry can carry, so the archive does not depend on
// when it was written.
constexpr ZipStamp entry_stamp { 1980, 1, 1, 0, 0, 0 };

// Settings that hold a credential: the connector's bearer key. They stay out of the copy, since
// an export is made to be handed on; the connector makes a new key when it finds none.
constexpr std::array secret_setting_keys { std::string_view("mcp.key") };

constexpr std::string_view archive_prefix = "welkinor-export-";
// The temporary copy is "<name>.db.tmp" for the archive "<name>.zip"; SQLite may keep these beside it.
constexpr std::string_view copy_extension = ".db.tmp";
constexpr std::array copy_companions { std::string_view(""), std::string_view("-journal"), std::string_view("-wal"),
    std::string_view("-shm") };
// The ZIP writer builds the archive in "<name>.zip.XXXXXX" (six letters or digits) and renames it
// to "<name>.zip" only when it is complete.
constexpr std::string_view partial_archive_extension = ".zip.";
constexpr std::size_t partial_archive_suffix_length = 6;

bool is_digits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_letters_or_digits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// What follows the stamp in a file an export works in, as opposed to the finished archive.
bool is_work_file_ending(std::string_view ending)
{
    if (ending.starts_with(copy_extension)) {
        ending.remove_prefix(copy_extension.size());
        return std::find(copy_companions.begin(), copy_companions.end(), ending) != copy_companions.end();
    }
    if (!ending.starts_with(partial_archive_extension))
        return false;
    ending.remove_prefix(partial_archive_extension.size());
    return ending.size() == partial_archive_suffix_length && is_letters_or_digits(ending);
}

// The stamp is "YYYYMMDD-HHMMSS", or the word "export" when there was no time zone.
bool is_export_work_file(std::string_view name)
{
    if (!name.starts_with(archive_prefix))
        return false;
    name.remove_prefix(archive_prefix.size());
    if (name.starts_with(export_timestamp_fallback))
        return is_work_file_ending(name.substr(export_timestamp_fallback.size()));
    constexpr std::size_t stamp_length = 15;
    if (name.size() < stamp_length || !is_digits(name.substr(0, 8)) || name[8] != '-' || !is_digits(name.substr(9, 6)))
        return false;
    return is_work_file_ending(name.substr(stamp_length));
}

// The temporary copy and the files SQLite may keep beside it.
class TemporaryCopy {
public:
    explicit TemporaryCopy(std::filesystem::path path)
        : m_path(std::move(path))
    {
        remove();
    }
    ~TemporaryCopy() { remove(); }
    TemporaryCopy(TemporaryCopy const&) = delete;
    TemporaryCopy& operator=(TemporaryCopy const&) = delete;

    std::filesystem::path const& path() const { return m_path; }

private:
    void remove() const
    {
        for (auto const suffix : copy_companions) {
            std::error_code ignored;
            std::filesystem::remove(std::filesystem::path(m_path.string() + std::string(suffix)), ignored);
        }
    }

    std::filesystem::path m_path;
};

Result<void> drop_secret_settings(std::filesystem::path const& copy)
{
    auto database = TRY(Database::open_file(copy));
    // Overwrites the removed values in the file instead of leaving them in free pages.
    TRY(database.exec("PRAGMA secure_delete = ON"));
    for (auto const key : secret_setting_keys)
        TRY(database.execute("DELETE FROM settings WHERE key = ?1", key));
    return ok();
}

// The copy's file is made here, private to the person, so that a folder that cannot take it is
// told apart from a data file that cannot be copied. VACUUM INTO fills an empty file.
Result<void> create_copy_file(std::filesystem::path const& copy)
{
    int const file = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0)
        return Error { std::strerror(errno) };
    ::close(file);
    return ok();
}

Result<void> copy_database(Database& database, std::filesystem::path const& copy)
{
    TRY(database.execute("VACUUM INTO ?1", copy.string()));
    return drop_secret_settings(copy);
}

Result<void> write_archive(std::filesystem::path const& target, std::filesystem::path const& copy)
{
    auto archive = TRY(ZipWriter::create(target, entry_stamp, FileAccess::OwnerOnly));
    TRY(archive.add_file("welkinor.db", copy));
    TRY(archive.add_bytes("README.txt", export_readme_text));
    // The entries' data is read and written only now.
    return archive.close();
}

}

std::string export_timestamp(time::Instant at, date::time_zone const* zone)
{
    if (!zone)
        return std::string(export_timestamp_fallback);
    auto const local = zone->to_local(std::chrono::floor<std::chrono::seconds>(at));
    return date::format("%Y%m%d-%H%M%S", local);
}

std::filesystem::path export_archive_path(std::filesystem::path const& folder, std::string_view stamp)
{
    return folder / fmt::format("{}{}.zip", archive_prefix, stamp);
}

std::vector<std::filesystem::path> remove_export_leftovers(std::filesystem::path const& folder)
{
    std::vector<std::filesystem::path> removed;
    std::error_code failure;
    std::filesystem::directory_iterator const end;
    for (std::filesystem::directory_iterator entry(folder, failure); !failure && entry != end; entry.increment(failure)) {
        // Only regular files: a link or a folder of that name is not something an export made.
        std::error_code ignored;
        if (entry->is_symlink(ignored) || !entry->is_regular_file(ignored))
            continue;
        auto const& path = entry->path();
        if (is_export_work_file(path.filename().string()) && std::filesystem::remove(path, ignored))
            removed.push_back(path);
    }
    return removed;
}

Result<void> write_export_archive(DataState& data, std::filesystem::path const& target)
{
    auto const folder = target.parent_path();
    return data.db.with([&](Database& database) -> Result<void> {
        // Under the database lock no other export is half-way, so whatever work files are in the
        // folder were left by an export that never finished.
        (void)remove_export_leftovers(folder);
        // Beside the target: "<name>.db.tmp" for "<name>.zip".
        TemporaryCopy const copy(std::filesystem::path(target).replace_extension(copy_extension.substr(1)));
        if (auto created = create_copy_file(copy.path()); created.is_error())
            return Error::format("Welkinor could not save the export in {}: {}", folder.string(), created.error().text);
        if (auto copied = copy_database(database, copy.path()); copied.is_error())
            return Error::format("could not copy the data file into {}: {}", folder.string(), copied.error().text);
        if (auto written = write_archive(target, copy.path()); written.is_error())
            return Error::format("could not write the export archive into {}: {}", folder.string(), written.error().text);
        return ok();
    });
}

}
