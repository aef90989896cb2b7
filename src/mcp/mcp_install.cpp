/*
 * Writes the extension bundle into the Downloads folder and opens it. mcp_install_claude only
 * supplies the bundle and folder; install_claude_extension takes them as arguments, so either can
 * be given directly.
 */
#include "mcp/mcp_install.h"

#include <system_error>

#include "core/replace_file.h"
#include "mcp_extension/claude_extension.h"
#include "platform/folders.h"

namespace welkinor {

Result<std::string> mcp_install_claude(LinkOpener const& opener)
{
    return install_claude_extension(claude_extension_bundle(), downloads_folder_location(), opener);
}

Result<std::string> install_claude_extension(std::string_view bundle,
    Result<std::filesystem::path> const& downloads, LinkOpener const& opener)
{
    // A Downloads folder that could not be found passes its own error through unchanged.
    if (downloads.is_error())
        return downloads.error();
    auto const& folder = downloads.value();
    auto const could_not_save = [&](std::string const& reason) {
        return Error::format("Could not save to {}: {}", folder.string(), reason);
    };

    // The desktop may name a Downloads folder that the person has since removed.
    std::error_code failure;
    // An existing folder is no error here.
    std::filesystem::create_directories(folder, failure);
    if (failure)
        return could_not_save(failure.message());
    auto const file = folder / claude_extension_file_name;
    if (auto written = replace_file(file, bundle, FileAccess::Everyone); written.is_error())
        return could_not_save(written.error().text);

    // The file is already saved when opening fails, so the reply still names its path and another
    // way to open it.
    if (auto opened = opener.open_saved_file(file, folder); opened.is_error())
        return Error::format("Saved to {}, but it could not be opened ({}). Open it from there, or drag it onto "
                             "Claude Desktop's Settings → Extensions.",
            file.string(), opened.error().text);
    return file.string();
}

}
