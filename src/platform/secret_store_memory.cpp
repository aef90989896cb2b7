/*
 * Keeps every entry in an ordered map behind one mutex, so the store calls and the test hooks
 * fail_with and entries all see one consistent state. Each store call first checks the injected
 * failure and, while one is set, returns that error before touching the map, so a failing store
 * changes nothing.
 */
#include "platform/secret_store_memory.h"

namespace welkinor {

Result<void> MemorySecretStore::set(std::string_view entry, std::string_view secret)
{
    std::lock_guard lock(m_mutex);
    if (m_failure)
        return *m_failure;
    m_entries.insert_or_assign(std::string(entry), std::string(secret));
    return ok();
}

Result<std::optional<std::string>> MemorySecretStore::get(std::string_view entry)
{
    std::lock_guard lock(m_mutex);
    if (m_failure)
        return *m_failure;
    // m_entries compares with std::less<>, so the string_view is looked up directly without
    // building a std::string.
    auto const found = m_entries.find(entry);
    if (found == m_entries.end())
        return std::optional<std::string> {};
    return std::optional<std::string> { found->second };
}

Result<void> MemorySecretStore::remove(std::string_view entry)
{
    std::lock_guard lock(m_mutex);
    if (m_failure)
        return *m_failure;
    // Removing an entry that is not there still succeeds.
    if (auto const found = m_entries.find(entry); found != m_entries.end())
        m_entries.erase(found);
    return ok();
}

Result<std::vector<std::string>> MemorySecretStore::entry_names()
{
    std::lock_guard lock(m_mutex);
    if (m_failure)
        return *m_failure;
    std::vector<std::string> names;
    // Names come out in the map's sorted order, not the order they were set in.
    for (auto const& [name, secret] : m_entries)
        names.push_back(name);
    return names;
}

void MemorySecretStore::fail_with(std::optional<Error> error)
{
    std::lock_guard lock(m_mutex);
    m_failure = std::move(error);
}

std::map<std::string, std::string> MemorySecretStore::entries() const
{
    std::lock_guard lock(m_mutex);
    return { m_entries.begin(), m_entries.end() };
}

}
