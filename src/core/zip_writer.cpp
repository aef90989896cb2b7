#include "core/zip_writer.h"

#include <sys/stat.h>
#include <zip.h>

namespace welkinor {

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

ZipWriter::ZipWriter(zip* archive, ZipStamp stamp)
    : m_archive(archive)
    , m_stamp(stamp)
{
}

ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create(std::filesystem::path const& target, ZipStamp stamp)
{
    int code = 0;
    zip_t* archive = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        return zip_error_text(&error);
    }
    return ZipWriter(archive, stamp);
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
        return archive_error(m_archive.get());
    (void)m_archive.release(); // zip_close freed it
    return ok();
}

}
