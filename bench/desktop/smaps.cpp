/*
 * Turns the text of /proc/<pid>/smaps into a SmapsSummary, and combines several summaries into one
 * figure counted without sharing. parse_smaps walks the text one line at a time and splits each
 * line into fields. It asks mapping_header whether a line starts a mapping, and the latest header
 * decides which file the following Shared_ counters are charged to. unshared_kib then adds up the
 * processes' private and anonymous shared pages, and counts each mapped file's shared pages once,
 * at the largest amount any one process holds.
 */
#include "smaps.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace welkinor::bench {

namespace {

// Splits on runs of spaces and tabs, so the column padding in smaps lines gives no empty fields; a
// line of only blanks gives an empty vector.
std::vector<std::string_view> fields_of(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t position = 0;
    while (position < line.size()) {
        auto const start = line.find_first_not_of(" \t", position);
        if (start == std::string_view::npos)
            break;
        auto end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos)
            end = line.size();
        fields.push_back(line.substr(start, end - start));
        position = end;
    }
    return fields;
}

// Accepts a value only when the whole text is the number: "12kB", an empty text, or a value too
// large for Number gives nothing.
template<typename Number>
std::optional<Number> number_in(std::string_view text, int base = 10)
{
    Number value {};
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// "55d15479e000-55d1547a0000 r--p 00000000 fe:00 247134   /usr/bin/cat": the mapped file, or an
// inode of 0 for anonymous memory. Nothing for a line that is not a mapping's first line.
std::optional<MappedFile> mapping_header(std::vector<std::string_view> const& fields)
{
    // A header has at least range, permissions, offset, device and inode; the path after them is
    // absent for anonymous memory.
    if (fields.size() < 5)
        return std::nullopt;
    auto const range = fields[0];
    auto const dash = range.find('-');
    // Both ends of the range must be hexadecimal numbers, which tells a header apart from a
    // counter line such as "Rss:  4 kB", whose first field has no dash.
    if (dash == std::string_view::npos || !number_in<unsigned long>(range.substr(0, dash), 16)
        || !number_in<unsigned long>(range.substr(dash + 1), 16))
        return std::nullopt;
    auto const inode = number_in<unsigned long>(fields[4]);
    if (!inode)
        return std::nullopt;
    return MappedFile { std::string(fields[3]), *inode };
}

}

Result<SmapsSummary> parse_smaps(std::string_view text)
{
    SmapsSummary summary;
    std::optional<MappedFile> mapping;
    bool has_rss = false;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto const line = text.substr(0, end);
        // The cursor moves past the newline before the line is handled; a last line without a
        // newline empties the text and ends the loop.
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        auto const fields = fields_of(line);
        if (fields.empty())
            continue;
        // Each header replaces the current mapping, so every counter line is charged to the
        // nearest header above it.
        if (auto header = mapping_header(fields)) {
            mapping = std::move(header);
            continue;
        }
        // "Shared_Clean:     123 kB"
        if (!mapping || fields.size() != 3 || fields[2] != "kB")
            continue;
        // A size that is not a number skips only that line, not the whole parse.
        auto const kib = number_in<long>(fields[1]);
        if (!kib)
            continue;
        auto const name = fields[0];
        if (name == "Rss:") {
            summary.rss_kib += *kib;
            has_rss = true;
        } else if (name == "Pss:") {
            summary.pss_kib += *kib;
        } else if (name == "Private_Clean:" || name == "Private_Dirty:") {
            summary.private_kib += *kib;
        } else if (name == "Shared_Clean:" || name == "Shared_Dirty:") {
            // Inode 0 means no file is behind the mapping, so those shared pages cannot be matched
            // across processes and are summed on their own.
            if (mapping->inode == 0)
                summary.anonymous_shared_kib += *kib;
            else
                summary.shared_kib_by_file[*mapping] += *kib;
        }
    }
    // Every mapping has an Rss line, so none at all means the text held no mapping, as with an
    // empty file.
    if (!has_rss)
        return Error { "no mapping with an Rss line" };
    return summary;
}

long unshared_kib(std::vector<SmapsSummary> const& processes)
{
    long total = 0;
    std::map<MappedFile, long> largest_shared;
    for (auto const& process : processes) {
        total += process.private_kib + process.anonymous_shared_kib;
        for (auto const& [file, kib] : process.shared_kib_by_file)
            largest_shared[file] = std::max(largest_shared[file], kib);
    }
    for (auto const& [file, kib] : largest_shared)
        total += kib;
    return total;
}

}
