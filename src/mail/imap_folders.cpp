#include "mail/imap_folders.h"

#include <utility>

#include "mail/imap_connect.h"

namespace welkinor {

asio::awaitable<MailResult<std::vector<FolderEntry>>> list_folders(ImapSession& session)
{
    auto listing = session.list("", "*");
    auto listed = co_await std::move(listing);
    if (listed.is_error())
        co_return mail_error_from_imap(listed.error());
    std::vector<FolderEntry> folders;
    for (auto& entry : listed.value()) {
        bool sent = false;
        for (auto const& attribute : entry.attributes)
            sent = sent || ascii_equal_ignoring_case(attribute, "\\Sent");
        folders.push_back({ std::move(entry.name), sent });
    }
    co_return folders;
}

std::optional<std::string> choose_sent_folder(std::vector<FolderEntry> const& folders)
{
    for (auto const& folder : folders) {
        if (folder.sent)
            return folder.name;
    }
    for (auto const name : SENT_FOLDER_NAMES) {
        for (auto const& folder : folders) {
            if (ascii_equal_ignoring_case(folder.name, name))
                return folder.name;
        }
    }
    return std::nullopt;
}

asio::awaitable<MailResult<std::optional<std::string>>> find_sent_folder(ImapSession& session)
{
    auto listing = list_folders(session);
    auto folders = co_await std::move(listing);
    if (folders.is_error())
        co_return folders.release_error();
    co_return choose_sent_folder(folders.value());
}

asio::awaitable<MailResult<std::string>> ensure_folder(ImapSession& session, std::vector<std::string> parts)
{
    // LIST "" "" answers with the hierarchy delimiter only.
    auto asking = session.list("", "");
    auto root = co_await std::move(asking);
    if (root.is_error())
        co_return mail_error_from_imap(root.error());
    std::string delimiter = "/";
    if (!root->empty() && root->front().delimiter)
        delimiter = *root->front().delimiter;

    std::string full_name;
    for (auto const& part : parts) {
        if (!full_name.empty() || &part != &parts.front())
            full_name += delimiter;
        full_name += part;
    }

    auto listing = list_folders(session);
    auto folders = co_await std::move(listing);
    if (folders.is_error())
        co_return folders.release_error();
    for (auto const& folder : folders.value()) {
        if (folder.name == full_name)
            co_return full_name;
    }
    auto creating = session.create(full_name);
    auto created = co_await std::move(creating);
    if (created.is_error())
        co_return mail_error_from_imap(created.error());
    co_return full_name;
}

}
