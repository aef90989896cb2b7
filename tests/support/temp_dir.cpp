/*
 * Creates a uniquely named folder under the system temp folder with mkdtemp, and removes it
 * recursively on destruction, ignoring errors.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace welkinor::testing {

TempDir::TempDir()
{
    auto pattern = (std::filesystem::temp_directory_path() / "welkinor-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

}
