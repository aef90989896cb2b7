#pragma once

// A data file that did not open at the start (one of a newer version, a damaged one, one that
// cannot be written) still names the credential-store entries of its connections. The program
// then runs on an in-memory database, which names none of them; "Delete everything" reads them
// from the file itself before it removes the file, so that they go with it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "data/data_file_id.h"

namespace welkinor {

struct UnopenedFileEntries {
    // The file's identity, when it keeps one (files of earlier versions have none).
    std::optional<DataFileId> file;
    // The entries its rows name, then those its note names.
    std::vector<std::string> named;
    // Why some of that could not be read (a file that is no database: all of it); none when all
    // of it was. Entries of the file may then be left in the keyring that nothing here names.
    std::optional<Error> unread;
};

// Reads the file at `path` for reading alone, changing nothing in it, with queries that ask only
// for what every version of the file keeps. A file that is not there names nothing: nothing of it
// can be left.
UnopenedFileEntries read_unopened_file_entries(std::filesystem::path const& path);

}
