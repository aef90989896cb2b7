#pragma once

// A credential store in memory that runs a step of the test the first time one entry is read:
// a way to change the connections between a load's read of a row and its read of the secret.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/secret_store_memory.h"

namespace welkinor::testing {

class StoreWithReadHook final : public SecretStore {
public:
    // `step` runs once, before the first read of `entry` is answered.
    void on_first_read(std::string entry, std::function<void()> step)
    {
        std::scoped_lock lock(m_mutex);
        m_entry = std::move(entry);
        m_step = std::move(step);
    }

    Result<void> set(std::string_view entry, std::string_view secret) override { return m_store.set(entry, secret); }
    Result<void> remove(std::string_view entry) override { return m_store.remove(entry); }
    Result<std::vector<std::string>> entry_names() override { return m_store.entry_names(); }
    Result<std::optional<std::string>> get(std::string_view entry) override
    {
        std::function<void()> step;
        {
            std::scoped_lock lock(m_mutex);
            if (m_step && entry == m_entry)
                step = std::exchange(m_step, nullptr);
        }
        if (step)
            step();
        return m_store.get(entry);
    }

private:
    MemorySecretStore m_store;
    std::mutex m_mutex;
    std::string m_entry;
    std::function<void()> m_step;
};

}
