#pragma once

// A private folder for one test, removed with everything in it when the test ends.

#include <filesystem>

#include <gtest/gtest.h>

namespace welkinor::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::filesystem::path const& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Fixture that gives each test its own TempDir.
class TempDirTest : public ::testing::Test {
protected:
    TempDir temp;
};

}
