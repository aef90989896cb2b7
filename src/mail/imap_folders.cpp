/*
 * Works on a signed-in session: lists folders, picks the Sent folder, and makes sure a folder
 * exists under the right prefix and delimiter. ensure_folder chains several steps:
 * personal_namespace (which may refresh capabilities first), a delimiter from the namespace or
 * from LIST "" "", a full folder list, and a CREATE only when the exact name is absent. IMAP
 * failures become mail errors through mail_error_from_imap, and mail errors from earlier steps are
 * passed on unchanged.
 */
#include "mail/imap_folders.h"

#include <utility>

#include "mail/imap_connect.h"

namespace welkinor {

// LIST "" "*" asks for every folder. A folder counts as Sent when any of its attributes equals
// \Sent, ignoring ASCII case.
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

// A \Sent mark wins first, in list order. After that the fallback order decides: with unmarked
// "Sent Mail" and "Sent" both listed, "Sent" is returned. The result is always the server's own
// spelling.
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

namespace {

// LIST "" "" answers with the hierarchy delimiter only; "/" when it reports none.
asio::awaitable<MailResult<std::string>> listed_delimiter(ImapSession& session)
{
    auto asking = session.list("", "");
    auto root = co_await std::move(asking);
    if (root.is_error())
        co_return mail_error_from_imap(root.error());
    // Only the first entry's delimiter is read.
    if (!root->empty() && root->front().delimiter)
        co_return *root->front().delimiter;
    co_return std::string("/");
}

}

asio::awaitable<MailResult<std::optional<ImapNamespace>>> personal_namespace(ImapSession& session)
{
    // Capabilities are asked for only when the session's copy is not current.
    if (!session.capabilities_current()) {
        auto asking = session.capability();
        auto asked = co_await std::move(asking);
        if (asked.is_error())
            co_return mail_error_from_imap(asked.error());
    }
    // A server that does not announce NAMESPACE gets no NAMESPACE command.
    if (!session.announced("NAMESPACE"))
        co_return std::nullopt;
    auto asking = session.personal_namespaces();
    auto namespaces = co_await std::move(asking);
    if (namespaces.is_error()) {
        // A server that offers NAMESPACE but refuses it, or answers it in a form that cannot be
        // read, is one without namespaces: its folders go where they go without the command.
        // A lost connection, a time-out, or an answer that broke the session still fail.
        auto const kind = namespaces.error().kind;
        bool const refused = kind == ImapFailure::Kind::No || kind == ImapFailure::Kind::Bad;
        // A parse failure is tolerated only while the session is still usable.
        bool const unreadable = kind == ImapFailure::Kind::Parse && !session.is_broken();
        if (refused || unreadable)
            co_return std::nullopt;
        co_return mail_error_from_imap(namespaces.error());
    }
    if (namespaces->empty())
        co_return std::nullopt;
    // Only the first personal namespace is used.
    co_return std::move(namespaces->front());
}

asio::awaitable<MailResult<std::string>> ensure_folder(ImapSession& session, std::vector<std::string> parts)
{
    auto finding = personal_namespace(session);
    auto personal = co_await std::move(finding);
    if (personal.is_error())
        co_return personal.release_error();
    std::string full_name;
    std::optional<std::string> namespace_delimiter;
    // The namespace's delimiter is used only with a non-empty prefix. For example, prefix "INBOX"
    // with delimiter "." and parts {"A", "B"} gives "INBOX.A.B".
    if (personal.value() && !personal.value()->prefix.empty()) {
        full_name = personal.value()->prefix;
        namespace_delimiter = personal.value()->delimiter;
        if (namespace_delimiter && !full_name.ends_with(*namespace_delimiter))
            full_name += *namespace_delimiter;
    }
    std::string delimiter;
    // A namespace with an empty prefix falls back to the delimiter from LIST "" "".
    if (namespace_delimiter) {
        delimiter = *namespace_delimiter;
    } else {
        auto asking = listed_delimiter(session);
        auto listed = co_await std::move(asking);
        if (listed.is_error())
            co_return listed.release_error();
        delimiter = listed.release_value();
    }
    // With no parts, the full name is just the prefix, or empty.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            full_name += delimiter;
        full_name += parts[i];
    }

    auto listing = list_folders(session);
    auto folders = co_await std::move(listing);
    if (folders.is_error())
        co_return folders.release_error();
    // The comparison is exact and case-sensitive, so a listed folder that differs only in case
    // does not match, and CREATE is sent.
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
