// The desktop benchmark's memory figures from /proc/<pid>/smaps texts: what one process holds, and
// a program's processes counted without sharing.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "smaps.h"

namespace welkinor::bench {
namespace {

struct Pages {
    long rss;
    long pss;
    long shared_clean;
    long shared_dirty;
    long private_clean;
    long private_dirty;
};

// One mapping as the kernel writes it, with the lines the parser must pass over.
std::string mapping(std::string_view header, Pages pages)
{
    return fmt::format("{}\nSize:               {} kB\nKernelPageSize:        4 kB\nRss:            {} kB\n"
                       "Pss:            {} kB\nPss_Dirty:             0 kB\nShared_Clean:   {} kB\n"
                       "Shared_Dirty:   {} kB\nPrivate_Clean:  {} kB\nPrivate_Dirty:  {} kB\n"
                       "Swap:                  0 kB\nTHPeligible:           0\nVmFlags: rd mr mw me\n",
        header, pages.rss * 2, pages.rss, pages.pss, pages.shared_clean, pages.shared_dirty, pages.private_clean,
        pages.private_dirty);
}

constexpr auto libweb = "7f0000000000-7f0000100000 r-xp 00000000 fe:00 1001                       /usr/lib/libweb.so";
constexpr auto libweb_data = "7f0000100000-7f0000110000 rw-p 00100000 fe:00 1001                       /usr/lib/libweb.so";
constexpr auto libgl = "7f0000200000-7f0000300000 r-xp 00000000 fe:00 1002                       /usr/lib/libgl.so";
constexpr auto heap = "55d000000000-55d000100000 rw-p 00000000 00:00 0                          [heap]";
constexpr auto deleted = "7f0000400000-7f0000500000 rw-s 00000000 00:01 77                         /memfd:shm (deleted)";

SmapsSummary parsed(std::string const& text)
{
    auto summary = parse_smaps(text);
    EXPECT_FALSE(summary.is_error()) << (summary.is_error() ? summary.error().text : "");
    return summary.is_error() ? SmapsSummary {} : summary.release_value();
}

TEST(Smaps, OneProcessSumsItsMappingsAndKeepsSharedPagesPerFile)
{
    auto const summary = parsed(mapping(libweb, { 400, 150, 300, 0, 100, 0 }) + mapping(libweb_data, { 40, 30, 10, 0, 0, 30 })
        + mapping(heap, { 900, 900, 0, 0, 0, 900 }) + mapping(deleted, { 64, 32, 0, 64, 0, 0 }));
    EXPECT_EQ(summary.rss_kib, 400 + 40 + 900 + 64);
    EXPECT_EQ(summary.pss_kib, 150 + 30 + 900 + 32);
    EXPECT_EQ(summary.private_kib, 100 + 30 + 900);
    EXPECT_EQ(summary.anonymous_shared_kib, 0);
    ASSERT_EQ(summary.shared_kib_by_file.size(), 2U);
    // Both mappings of the library are one file; a path with spaces is no trouble.
    EXPECT_EQ((summary.shared_kib_by_file.at({ "fe:00", 1001 })), 310);
    EXPECT_EQ((summary.shared_kib_by_file.at({ "00:01", 77 })), 64);
    // One process alone, counted without sharing, holds exactly its resident pages.
    EXPECT_EQ(unshared_kib({ summary }), summary.rss_kib);
}

TEST(Smaps, PagesTheProgramsProcessesShareCountOnceAndOtherProgramsDoNotMoveTheTotal)
{
    // The core and its window map one library; the window also maps GL, and both have a heap.
    auto const core = parsed(mapping(libweb, { 300, 150, 300, 0, 0, 0 }) + mapping(heap, { 200, 200, 0, 0, 0, 200 }));
    auto const window = parsed(mapping(libweb, { 500, 350, 300, 0, 200, 0 }) + mapping(libgl, { 800, 800, 0, 0, 800, 0 })
        + mapping(heap, { 600, 600, 0, 0, 0, 600 }));
    long const alone = unshared_kib({ core, window });
    // Private pages of both (200 + 200 + 800 + 600), the library's shared pages once (300).
    EXPECT_EQ(alone, 200 + 200 + 800 + 600 + 300);

    // Another program starts and maps the same GL library: the window's GL pages become shared.
    // PSS drops by half of them; counted without sharing, nothing moves.
    auto const window_beside_another = parsed(mapping(libweb, { 500, 350, 300, 0, 200, 0 })
        + mapping(libgl, { 800, 400, 800, 0, 0, 0 }) + mapping(heap, { 600, 600, 0, 0, 0, 600 }));
    EXPECT_EQ(window_beside_another.pss_kib, window.pss_kib - 400);
    EXPECT_EQ(unshared_kib({ core, window_beside_another }), alone);
}

TEST(Smaps, CopyOnWritePagesWithoutAFileCountInEveryProcess)
{
    auto const parent = parsed(mapping(heap, { 100, 60, 0, 80, 0, 20 }));
    auto const child = parsed(mapping(heap, { 90, 50, 0, 80, 0, 10 }));
    EXPECT_EQ(parent.anonymous_shared_kib, 80);
    EXPECT_EQ(unshared_kib({ parent, child }), 20 + 10 + 80 + 80);
}

TEST(Smaps, TextWithoutAMappingIsAnError)
{
    for (std::string const text : { "", "Rss: 12 kB\n", "not smaps at all\n", "zz-yy r--p 0 fe:00 1 /x\nRss: 4 kB\n" })
        EXPECT_TRUE(parse_smaps(text).is_error()) << text;
    // Lines it does not know, and numbers without a unit, are passed over.
    auto const summary = parsed(std::string(heap) + "\nRss:   8 kB\nRss: eight kB\nPss: 8\nFuture_Field:   3 kB\n");
    EXPECT_EQ(summary.rss_kib, 8);
    EXPECT_EQ(summary.pss_kib, 0);
}

}
}
