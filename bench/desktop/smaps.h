#pragma once

// What a process's memory is made of, read from /proc/<pid>/smaps, and what a group of processes
// (one program and everything it started) weighs counted without sharing.

#include <compare>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace welkinor::bench {

// A mapped file: its device ("fe:00") and inode. Two processes that map the same file share its
// page cache pages.
struct MappedFile {
    std::string device;
    unsigned long inode { 0 };

    auto operator<=>(MappedFile const&) const = default;
};

struct SmapsSummary {
    long rss_kib { 0 };
    // Proportional set size: each page divided by the number of processes on the whole machine
    // that map it.
    long pss_kib { 0 };
    // Pages no other process on the machine maps (Private_Clean + Private_Dirty): what ending the
    // process would give back.
    long private_kib { 0 };
    // Pages mapped by some other process too (Shared_Clean + Shared_Dirty), per mapped file, and of
    // mappings without a file.
    std::map<MappedFile, long> shared_kib_by_file;
    long anonymous_shared_kib { 0 };
};

// Parses the text of /proc/<pid>/smaps. An error when it holds no mapping with an Rss line.
Result<SmapsSummary> parse_smaps(std::string_view text);

// The processes' memory counted without sharing, in KiB: what they hold between them as if no
// other program on the machine mapped the same pages, so other programs do not move it.
//   every process's private pages
//   + for each mapped file, its shared pages once: the largest amount any one of the processes
//     has resident (pages two of the processes share count once; pages shared with other programs
//     count whole)
//   + every process's shared pages of mappings without a file (copy-on-write pages after a
//     fork; counted in each process, so an upper bound).
// For one process this is its Rss.
long unshared_kib(std::vector<SmapsSummary> const& processes);

}
