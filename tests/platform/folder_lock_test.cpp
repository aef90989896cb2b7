// The data folder's lock: one holder at a time, let go of with its holder, and a folder it cannot
// be taken in said as such.

#include "platform/folder_lock.h"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace welkinor {
namespace {

class FolderLockTest : public testing::TempDirTest {
};

TEST_F(FolderLockTest, OneHolderAtATimeUntilItLetsGo)
{
    // A first start: the folder is made, private, with the lock's file in it.
    auto const folder = temp / "share" / "welkinor";
    auto first = lock_folder(folder);
    ASSERT_FALSE(first.is_error()) << first.error().text;
    ASSERT_TRUE(first.value());
    EXPECT_TRUE(std::filesystem::exists(folder / folder_lock_file_name));
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // Every other opening of the file is turned away, also one in the same process.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto again = lock_folder(folder);
        ASSERT_FALSE(again.is_error()) << again.error().text;
        EXPECT_FALSE(again.value());
    }

    // Moved, it is still held; gone, the next holder takes it.
    std::optional<FolderLock> kept = std::move(first.value());
    first.value().reset();
    auto while_kept = lock_folder(folder);
    ASSERT_FALSE(while_kept.is_error());
    EXPECT_FALSE(while_kept.value());
    kept.reset();
    auto after = lock_folder(folder);
    ASSERT_FALSE(after.is_error()) << after.error().text;
    EXPECT_TRUE(after.value());
}

TEST_F(FolderLockTest, AFolderThatCannotBeMadeIsAnError)
{
    std::ofstream(temp / "in-the-way") << "a file";
    auto const locked = lock_folder(temp / "in-the-way" / "welkinor");
    ASSERT_TRUE(locked.is_error());
    EXPECT_NE(locked.error().text.find("in-the-way"), std::string::npos) << locked.error().text;
}

}
}
