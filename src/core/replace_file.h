#pragma once

// Replacing a file whole: the bytes go into a new file beside the target, which is then renamed
// over it. A reader (or a person opening the file) sees the old file or the new one, never a
// part, and a failure leaves the old file as it was.

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace welkinor {

enum class FileAccess {
    // 0600: the file holds a secret.
    OwnerOnly,
    // 0644: a file made for the person to open and hand on.
    Everyone,
};

// Creates or replaces `target` with `bytes`. The work file is "<target>.XXXXXX" (six letters or
// digits, made anew so nothing planted there is followed) and is removed on failure. The error
// is the system's text for the step that failed.
Result<void> replace_file(std::filesystem::path const& target, std::string_view bytes, FileAccess access);

}
