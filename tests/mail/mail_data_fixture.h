#pragma once

// A data state on a fresh database file in a private folder, with an in-memory credential store,
// and a way to put mail connections into it the way they are stored.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "data/connections.h"
#include "data/data_state.h"
#include "mail/mail_config.h"
#include "platform/secret_store_memory.h"
#include "support/data_state_fixture.h"
#include "support/temp_dir.h"

namespace welkinor::testing {

inline MailConfig mail_config_for(std::string_view email)
{
    return MailConfig { "other", std::string(email), std::string(email), std::nullopt,
        MailServer { "imap.example.org", 993, Security::Tls }, MailServer { "smtp.example.org", 465, Security::Tls },
        MailAuth::Password };
}

class MailDataTest : public TempDirTest {
protected:
    void SetUp() override { data = make_test_data_state(temp.path(), DataFile::OnDisk, store); }

    // Stored as-is: `kind` and `config_json` are not checked.
    std::int64_t add_row(std::string_view kind, std::string_view config_json, std::optional<std::string_view> secret)
    {
        auto added = add_connection(*data, kind, "row", config_json, secret);
        EXPECT_FALSE(added.is_error()) << added.error().text;
        return added.is_error() ? -1 : added.value();
    }

    std::int64_t add_mailbox(std::string_view email, std::string_view password = "app-password")
    {
        return add_row("mail", mail_config_json(mail_config_for(email)), password);
    }

    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::shared_ptr<DataState> data;
};

}
