#include "data/export_archive.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include "data/database.h"

namespace welkinor {

namespace {

// MS-DOS date of 1980-01-01 (years since 1980 << 9 | month << 5 | day) and time 00:00:00: the
// earliest a ZIP entry can carry, so the archive does not depend on when it was written.
constexpr zip_uint16_t entry_dos_date = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t entry_dos_time = 0;
// A regular file readable by all, in the upper half of the external attributes as Unix tools read it.
constexpr zip_uint32_t entry_attributes = static_cast<zip_uint32_t>(S_IFREG | 0644) << 16;

// Settings that hold a credential: the connector's bearer key. They stay out of the copy, since
// an export is made to be handed on; the connector makes a new key when it finds none.
constexpr std::array secret_setting_keys { std::string_view("mcp.key") };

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
        for (auto const* suffix : { "", "-journal", "-wal", "-shm" }) {
            std::error_code ignored;
            std::filesystem::remove(std::filesystem::path(m_path.string() + suffix), ignored);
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

Result<void> copy_database(Database& database, std::filesystem::path const& copy)
{
    TRY(database.execute("VACUUM INTO ?1", copy.string()));
    return drop_secret_settings(copy);
}

Error zip_error_text(zip_error_t* error)
{
    Error text { zip_error_strerror(error) };
    zip_error_fini(error);
    return text;
}

Error archive_error(zip_t* archive) { return Error { zip_strerror(archive) }; }

struct Discard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, Discard>;

Result<void> add_entry(zip_t* archive, char const* name, zip_source_t* source)
{
    zip_int64_t const added = zip_file_add(archive, name, source, 0);
    if (added < 0) {
        zip_source_free(source);
        return archive_error(archive);
    }
    auto const index = static_cast<zip_uint64_t>(added);
    if (zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, 0) != 0
        || zip_file_set_dostime(archive, index, entry_dos_time, entry_dos_date, 0) != 0
        || zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, entry_attributes) != 0)
        return archive_error(archive);
    return ok();
}

Result<void> write_archive(std::filesystem::path const& target, std::filesystem::path const& copy)
{
    int code = 0;
    // libzip writes into a temporary file of its own and renames it over the target when the
    // archive is complete, so a failure never leaves a half-written archive behind.
    Archive archive(zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        return zip_error_text(&error);
    }

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* database = zip_source_file_create(copy.c_str(), 0, -1, &error);
    if (!database)
        return zip_error_text(&error);
    zip_error_fini(&error);
    TRY(add_entry(archive.get(), "welkinor.db", database));

    zip_error_init(&error);
    zip_source_t* readme = zip_source_buffer_create(export_readme_text.data(), export_readme_text.size(), 0, &error);
    if (!readme)
        return zip_error_text(&error);
    zip_error_fini(&error);
    TRY(add_entry(archive.get(), "README.txt", readme));

    // The entries' data is read and written only now.
    if (zip_close(archive.get()) != 0)
        return archive_error(archive.get());
    (void)archive.release(); // zip_close freed it
    return ok();
}

}

std::string export_timestamp(time::Instant at, date::time_zone const* zone)
{
    if (!zone)
        return "export";
    auto const local = zone->to_local(std::chrono::floor<std::chrono::seconds>(at));
    return date::format("%Y%m%d-%H%M%S", local);
}

std::filesystem::path export_archive_path(std::filesystem::path const& folder, std::string_view stamp)
{
    return folder / fmt::format("welkinor-export-{}.zip", stamp);
}

Result<void> write_export_archive(DataState& data, std::filesystem::path const& target)
{
    return data.db.with([&](Database& database) -> Result<void> {
        // Beside the target: "<name>.db.tmp" for "<name>.zip".
        TemporaryCopy const copy(std::filesystem::path(target).replace_extension("db.tmp"));
        if (auto copied = copy_database(database, copy.path()); copied.is_error())
            return Error::format("could not copy the data file: {}", copied.error().text);
        return write_archive(target, copy.path());
    });
}

}
