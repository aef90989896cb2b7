/*
 * Finds the home, data and Downloads folders for the current account and gets them ready for use.
 * Environment variables are used only when set to absolute paths. The home folder falls back to
 * the password database, and the data folder to ~/.local/share under home. data_folder joins the
 * location lookup with create_private_folder. The Downloads path is chosen by
 * downloads_folder_location and made ready in a separate ready_downloads_folder call, which can
 * fall back to the home folder.
 */
#include "platform/folders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace welkinor {

namespace {

std::optional<std::filesystem::path> absolute_from_environment(char const* name)
{
    char const* value = std::getenv(name);
    // Null and empty values both count as unset, so an empty HOME behaves like no HOME at all.
    if (!value || !*value)
        return std::nullopt;
    std::filesystem::path path(value);
    // A relative value such as "data" is ignored instead of being resolved against the working
    // directory.
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> home_from_password_database()
{
    // sysconf may answer -1 when the system gives no size hint, and 16384 bytes is then the
    // starting size.
    long const suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    // getpwuid_r reports ERANGE when the entry does not fit. The buffer then doubles, 16384 to
    // 32768 and so on, and stops growing at 1 MiB (1u << 20), after which the last answer stands.
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // found stays null when no entry exists or the call failed. A relative or empty pw_dir is
    // refused, as a relative HOME is.
    if (!found || !found->pw_dir || found->pw_dir[0] != '/')
        return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

}

Result<std::filesystem::path> home_folder()
{
    if (auto home = absolute_from_environment("HOME"))
        return *home;
    if (auto home = home_from_password_database())
        return *home;
    return Error { "Welkinor could not find your home folder: HOME is not set and your account has none." };
}

Result<std::filesystem::path> data_folder_location(std::string_view application_id)
{
    if (auto data_home = absolute_from_environment("XDG_DATA_HOME"))
        return *data_home / application_id;
    auto const home = TRY(home_folder());
    return home / ".local" / "share" / application_id;
}

Result<std::filesystem::path> data_folder(std::string_view application_id)
{
    auto folder = TRY(data_folder_location(application_id));
    TRY(create_private_folder(folder));
    return folder;
}

Result<void> create_private_folder(std::filesystem::path const& folder)
{
    std::filesystem::path partial;
    for (auto const& part : folder.lexically_normal()) {
        partial /= part;
        // lexically_normal leaves an empty last element for a trailing slash, and the root needs
        // no mkdir. For /home/a/app the calls go to /home, then /home/a, then /home/a/app.
        if (part.empty() || partial == partial.root_path())
            continue;
        // EEXIST is expected for parents already there, and their mode is left unchanged.
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return Error::format("Welkinor could not create the folder {}: {}", partial.string(), std::strerror(errno));
        // stat follows links, so an existing symlink to a folder is accepted as a step.
        struct stat status {};
        if (stat(partial.c_str(), &status) != 0)
            return Error::format("Welkinor could not create the folder {}: {}", partial.string(), std::strerror(errno));
        if (!S_ISDIR(status.st_mode))
            return Error::format("Welkinor could not create the folder {}: a file of that name is in the way", partial.string());
    }
    return ok();
}

Result<std::filesystem::path> choose_downloads_folder(
    std::optional<std::filesystem::path> const& xdg_downloads, Result<std::filesystem::path> const& home)
{
    // A relative XDG value falls through to the home folder, as an unset one does.
    if (xdg_downloads && xdg_downloads->is_absolute())
        return *xdg_downloads;
    if (home.is_error())
        return Error::format("Welkinor could not find your Downloads folder or your home folder: {}", home.error().text);
    return home.value();
}

Result<std::filesystem::path> ready_downloads_folder(
    std::filesystem::path const& chosen, Result<std::filesystem::path> const& home)
{
    std::error_code failure;
    if (std::filesystem::is_directory(chosen, failure))
        return chosen;
    std::string reason = "a file of that name is in the way";
    // symlink_status makes a dangling link count as existing, so nothing is created through it. It
    // keeps the default reason and goes on to the home fallback.
    if (!std::filesystem::exists(std::filesystem::symlink_status(chosen, failure))) {
        std::filesystem::create_directories(chosen, failure);
        if (!failure)
            return chosen;
        reason = failure.message();
    }
    // The home folder is offered only when it differs from the chosen one that just failed and is
    // itself a folder.
    if (!home.is_error() && home.value() != chosen && std::filesystem::is_directory(home.value(), failure))
        return home.value();
    return Error::format("Welkinor could not create the folder {} to save the export in: {}", chosen.string(), reason);
}

Result<std::filesystem::path> downloads_folder_location()
{
    std::optional<std::filesystem::path> xdg_downloads;
    // Null when the user-dirs configuration names no Downloads folder.
    if (char const* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        xdg_downloads = std::filesystem::path(configured);
    return choose_downloads_folder(xdg_downloads, home_folder());
}


}
