#include "core/zip_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace welkinor {

// The archive's own file as libzip writes it, through a zip source of ours rather than libzip's
// file source: that one makes its temporary file readable by all (as the umask allows) unless a
// file is already there, whose mode it copies. Here the file is a WorkFile, readable as asked from
// the moment it exists.
struct ArchiveFile {
    std::filesystem::path target;
    FileAccess access;
    std::optional<WorkFile> work;
    // What libzip is told; the person is told `failure`, the system's text.
    zip_error_t error {};
    std::optional<Error> failure;
};

namespace {

// A regular file readable by all, in the upper half of the external attributes as Unix tools read it.
constexpr zip_uint32_t entry_attributes = static_cast<zip_uint32_t>(S_IFREG | 0644) << 16;

Error zip_error_text(zip_error_t* error)
{
    Error text { zip_error_strerror(error) };
    zip_error_fini(error);
    return text;
}

Error archive_error(zip_t* archive) { return Error { zip_strerror(archive) }; }

zip_int64_t fail(ArchiveFile& file, int code, Error failure)
{
    zip_error_set(&file.error, code, 0);
    file.failure = std::move(failure);
    return -1;
}

// Every archive is written anew: libzip is told there is none to read, so it never asks for the
// reading commands, and asks for writing only in zip_close.
zip_int64_t archive_file_command(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto& file = *static_cast<ArchiveFile*>(state);
    switch (command) {
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
            ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
            ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
    case ZIP_SOURCE_STAT:
        // What libzip's own file source answers for a file that is not there, and what libzip
        // takes as "no archive yet".
        zip_error_set(&file.error, ZIP_ER_READ, ENOENT);
        return -1;
    case ZIP_SOURCE_BEGIN_WRITE: {
        auto created = WorkFile::create(file.target, file.access);
        if (created.is_error())
            return fail(file, ZIP_ER_TMPOPEN, created.release_error());
        file.work = created.release_value();
        return 0;
    }
    case ZIP_SOURCE_WRITE:
        if (auto written = file.work->write({ static_cast<char const*>(data), length }); written.is_error())
            return fail(file, ZIP_ER_WRITE, written.release_error());
        return static_cast<zip_int64_t>(length);
    case ZIP_SOURCE_SEEK_WRITE: {
        auto const* seek = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &file.error);
        if (!seek)
            return -1;
        if (auto moved = file.work->seek(seek->offset, seek->whence); moved.is_error())
            return fail(file, ZIP_ER_SEEK, moved.release_error());
        return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
        auto place = file.work->seek(0, SEEK_CUR);
        if (place.is_error())
            return fail(file, ZIP_ER_SEEK, place.release_error());
        return static_cast<zip_int64_t>(place.value());
    }
    case ZIP_SOURCE_COMMIT_WRITE: {
        auto put = file.work->put_in_place();
        file.work.reset();
        if (put.is_error())
            return fail(file, ZIP_ER_RENAME, put.release_error());
        return 0;
    }
    case ZIP_SOURCE_ROLLBACK_WRITE:
        file.work.reset();
        return 0;
    case ZIP_SOURCE_REMOVE:
        // An archive left without entries: libzip removes it rather than write an empty one.
        if (::unlink(file.target.c_str()) != 0 && errno != ENOENT)
            return fail(file, ZIP_ER_REMOVE, Error { std::strerror(errno) });
        return 0;
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&file.error, data, length);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&file.error);
        delete &file;
        return 0;
    default:
        zip_error_set(&file.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

}

std::uint16_t ZipStamp::dos_date() const
{
    return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}

std::uint16_t ZipStamp::dos_time() const
{
    return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

void ZipWriter::Discard::operator()(zip* archive) const { zip_discard(archive); }

ZipWriter::ZipWriter(ArchiveFile* file, zip* archive, ZipStamp stamp)
    : m_file(file)
    , m_archive(archive)
    , m_stamp(stamp)
{
}

ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create(std::filesystem::path const& target, ZipStamp stamp, FileAccess access)
{
    auto* file = new ArchiveFile { target, access, std::nullopt, {}, std::nullopt };
    zip_error_init(&file->error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(archive_file_command, file, &error);
    if (!source) {
        zip_error_fini(&file->error);
        delete file;
        return zip_error_text(&error);
    }
    // From here the source owns the file, and the archive the source.
    zip_t* archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) {
        zip_source_free(source);
        return zip_error_text(&error);
    }
    zip_error_fini(&error);
    return ZipWriter(file, archive, stamp);
}

Result<void> ZipWriter::add(char const* name, zip_source_t* source)
{
    zip_int64_t const added = zip_file_add(m_archive.get(), name, source, 0);
    if (added < 0) {
        zip_source_free(source);
        return archive_error(m_archive.get());
    }
    auto const index = static_cast<zip_uint64_t>(added);
    if (zip_set_file_compression(m_archive.get(), index, ZIP_CM_DEFLATE, 0) != 0
        || zip_file_set_dostime(m_archive.get(), index, m_stamp.dos_time(), m_stamp.dos_date(), 0) != 0
        || zip_file_set_external_attributes(m_archive.get(), index, 0, ZIP_OPSYS_UNIX, entry_attributes) != 0)
        return archive_error(m_archive.get());
    return ok();
}

Result<void> ZipWriter::add_bytes(char const* name, std::string_view bytes)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source)
        return zip_error_text(&error);
    zip_error_fini(&error);
    return add(name, source);
}

Result<void> ZipWriter::add_file(char const* name, std::filesystem::path const& file)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_file_create(file.c_str(), 0, -1, &error);
    if (!source)
        return zip_error_text(&error);
    zip_error_fini(&error);
    return add(name, source);
}

Result<void> ZipWriter::close()
{
    if (zip_close(m_archive.get()) != 0)
        return m_file->failure ? *m_file->failure : archive_error(m_archive.get());
    (void)m_archive.release(); // zip_close freed it, and its file
    m_file = nullptr;
    return ok();
}

}
