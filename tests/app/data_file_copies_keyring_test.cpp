// Copies of a data file on the account whose keyring the original writes to: a backup put back
// after the original went on changing, and a copy in use in a second data folder while the first
// runs. Each finds only the secrets its own connections stored: against a real gnome-keyring, a
// real Dovecot and aiosmtpd, and a fake AI provider that records every key it was given.

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/ai_resolve.h"
#include "ai/connection_check.h"
#include "app/state_objects.h"
#include "data/connection_secrets_at_start.h"
#include "data/connections.h"
#include "data/export_archive.h"
#include "mail/mail_commands.h"
#include "mail/mail_config.h"
#include "program_start.h"
#include "support/aiosmtpd_server.h"
#include "support/dovecot_server.h"
#include "support/fake_ai_provider.h"
#include "support/files.h"
#include "support/keyring_session.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using testing::KeyringDaemon;
using testing::KeyringSessionEnvironment;

::testing::Environment* const keyring_environment
    = ::testing::AddGlobalTestEnvironment(new KeyringSessionEnvironment(KeyringDaemon::Unlocked));

// sam@ is aiosmtpd's one user, so that his whole mailbox test can pass; bo@ and carl@ have
// mailboxes on the same Dovecot, each with a password of its own.
constexpr std::string_view sam = testing::AiosmtpdServer::user;
constexpr std::string_view sams_password = testing::AiosmtpdServer::password;
constexpr std::string_view bo = "bo@example.test";
constexpr std::string_view bos_password = "bo-app-password";
constexpr std::string_view carl = "carl@example.test";
constexpr std::string_view carls_password = "carl-app-password";
constexpr std::string_view bos_key = "sk-bo-openai-key";

class DataFileCopiesInKeyringTest : public testing::TempDirTest {
protected:
    void SetUp() override
    {
        testing::DovecotOptions options;
        options.users = { { std::string(sam), std::string(sams_password) }, { std::string(bo), std::string(bos_password) },
            { std::string(carl), std::string(carls_password) } };
        dovecot = std::make_unique<testing::DovecotServer>(std::move(options));
        ASSERT_EQ(dovecot->failure(), "");
        ASSERT_TRUE(certificates.made());
        smtp = std::make_unique<testing::AiosmtpdServer>(certificates);
        std::ofstream(temp / "anchors.pem") << testing::read_file_bytes(dovecot->ca())
                                             << testing::read_file_bytes(certificates.ca());
        test_options.tls.extra_trust_anchors = temp / "anchors.pem";
    }

    std::string mailbox_config(std::string_view address) const
    {
        return mail_config_json(MailConfig { "other", std::string(address), std::string(address), std::nullopt,
            MailServer { "localhost", dovecot->tls_port(), Security::Tls },
            MailServer { "localhost", smtp->tls_port(), Security::Tls }, MailAuth::Password });
    }

    std::string ai_config() const { return ai_config_json(AiConfig { "openai", ai.base_url() }); }

    Result<json::OrderedJson> test_mailbox_of(std::shared_ptr<DataState> const& data, std::int64_t id)
    {
        auto tested = testing::run_task(runtime, test_stored_mailbox(runtime, data, id, test_options),
            std::chrono::seconds(60));
        if (!tested)
            return Error { "the mailbox test did not finish" };
        return std::move(*tested);
    }

    std::string test_ai_of(std::shared_ptr<DataState> const& data, std::int64_t id)
    {
        auto answered = testing::run_task(runtime, test_ai_connection(AiNetwork { runtime }, data, id, "fake-small"));
        if (!answered)
            return "the AI test did not finish";
        return answered->is_error() ? ai_error_display(answered->error()) : "answered: " + answered->value().response.text;
    }

    // Whether any request that reached the AI provider carried `secret`, in any header or its body.
    bool ai_was_given(std::string_view secret) const
    {
        return std::ranges::any_of(ai.requests(), [&](testing::RecordedRequest const& request) {
            auto const authorization = request.header("Authorization").value_or("");
            return authorization.find(secret) != std::string::npos || request.body.find(secret) != std::string::npos;
        });
    }

    std::string const service = testing::per_test_service_name();
    Runtime runtime;
    testing::TestCertificates certificates;
    std::unique_ptr<testing::DovecotServer> dovecot;
    std::unique_ptr<testing::AiosmtpdServer> smtp;
    MailboxTestOptions test_options;
    testing::FakeAiProvider ai;
};

// sam@ (1) and bo@ (2) are connected, and the data is exported. bo@ is removed and carl@ added:
// the database gives him bo@'s id again. The export's welkinor.db is put back in place of the file.
// bo@'s row is back, but his secret went with his Remove: his mailbox test, or his AI test when
// bo@ is an AI key, asks for it again, and neither his mail server nor the AI provider is ever
// given carl@'s password. sam@ still signs in.
TEST_F(DataFileCopiesInKeyringTest, ABackupPutBackNeverGivesARemovedConnectionsIdTheSecretOfTheOneAddedSince)
{
    enum class Bo {
        Mailbox,
        AiKey,
    };
    for (auto const kind : { Bo::Mailbox, Bo::AiKey }) {
        SCOPED_TRACE(kind == Bo::Mailbox ? "bo@ is a mailbox" : "bo@ is an AI key");
        testing::TempDir const folder;
        auto const backup = folder / "welkinor-export.zip";
        std::int64_t sams_id = 0;
        std::int64_t bos_id = 0;
        testing::start_program(folder.path(), service, [&](StateObjects const& objects) {
            auto& data = *objects.data;
            sams_id = add_connection(data, "mail", sam, mailbox_config(sam), sams_password).value();
            bos_id = (kind == Bo::Mailbox ? add_connection(data, "mail", bo, mailbox_config(bo), bos_password)
                                          : add_connection(data, "ai", "OpenAI", ai_config(), bos_key))
                         .value();
            ASSERT_FALSE(write_export_archive(data, backup).is_error());

            ASSERT_FALSE(delete_connection(data, bos_id).is_error());
            auto const carls_id = add_connection(data, "mail", carl, mailbox_config(carl), carls_password);
            ASSERT_FALSE(carls_id.is_error()) << carls_id.error().text;
            ASSERT_EQ(carls_id.value(), bos_id);
            ASSERT_EQ(connection_secret(data, carls_id.value()).value(), carls_password);
        });
        if (HasFatalFailure())
            return;

        for (auto const* suffix : { "", "-wal", "-shm" })
            std::filesystem::remove(folder / (std::string("welkinor.db") + suffix));
        ASSERT_EQ(testing::run_tool({ "unzip", "-q", backup.string(), "welkinor.db", "-d", folder.path().string() })
                      .exit_code,
            0);

        testing::start_program(folder.path(), service, [&](StateObjects const& objects) {
            // The start's own step, run here to its end: what it moves or removes is done.
            settle_connection_secrets(*objects.data);
            EXPECT_EQ(connection_secret(*objects.data, bos_id).value(), std::nullopt);
            if (kind == Bo::Mailbox) {
                auto const bos_test = test_mailbox_of(objects.data, bos_id);
                ASSERT_TRUE(bos_test.is_error());
                EXPECT_EQ(bos_test.error().text,
                    "the mailbox password is missing from the keychain: connect the mailbox again");
            } else {
                EXPECT_EQ(test_ai_of(objects.data, bos_id), "this provider needs an API key");
            }
            auto const sams_test = test_mailbox_of(objects.data, sams_id);
            EXPECT_FALSE(sams_test.is_error()) << sams_test.error().text;
        });
        EXPECT_FALSE(ai_was_given(carls_password));
    }
}

// The data file copied into a second data folder while the first runs, and both in use: each adds
// a connection and is given the same next id, and each keeps its own secret. A connection the
// original adds after the copy keeps its secret through the copy's restart, whose rows do not
// name it.
TEST_F(DataFileCopiesInKeyringTest, ACopyBesideItsOriginalNeitherWritesOverNorRemovesTheOriginalsSecrets)
{
    auto const original_folder = temp / "original";
    auto const copy_folder = temp / "copy";
    std::filesystem::create_directories(copy_folder);
    std::int64_t sams_id = 0;
    std::int64_t next_id = 0;
    std::int64_t added_since = 0;
    testing::start_program(original_folder, service, [&](StateObjects const& original) {
        sams_id = add_connection(*original.data, "mail", sam, mailbox_config(sam), sams_password).value();
        for (auto const* suffix : { "", "-wal" }) {
            auto const name = std::string("welkinor.db") + suffix;
            std::filesystem::copy_file(original_folder / name, copy_folder / name);
        }

        testing::start_program(copy_folder, service, [&](StateObjects const& copy) {
            auto const copys = add_connection(*copy.data, "ai", "OpenAI", ai_config(), "sk-the-copys-key");
            auto const originals = add_connection(*original.data, "ai", "OpenAI", ai_config(), "sk-the-originals-key");
            ASSERT_FALSE(copys.is_error()) << copys.error().text;
            ASSERT_FALSE(originals.is_error()) << originals.error().text;
            ASSERT_EQ(copys.value(), originals.value());
            next_id = copys.value();
            EXPECT_EQ(connection_secret(*copy.data, next_id).value(), "sk-the-copys-key");
            EXPECT_EQ(connection_secret(*original.data, next_id).value(), "sk-the-originals-key");
        });
        if (HasFatalFailure())
            return;

        added_since = add_connection(*original.data, "ntfy", "ntfy", "{}", "topic-added-since").value();
        testing::start_program(copy_folder, service, [&](StateObjects const& copy) {
            // The copy's start, run here to its end: what it removes is gone.
            settle_connection_secrets(*copy.data);
            EXPECT_EQ(connection_secret(*copy.data, next_id).value(), "sk-the-copys-key");
        });

        EXPECT_EQ(connection_secret(*original.data, added_since).value(), "topic-added-since");
        EXPECT_EQ(connection_secret(*original.data, next_id).value(), "sk-the-originals-key");
        // Both still find the one secret the copy was made with.
        auto const sams_test = test_mailbox_of(original.data, sams_id);
        EXPECT_FALSE(sams_test.is_error()) << sams_test.error().text;
    });
    testing::start_program(copy_folder, service, [&](StateObjects const& copy) {
        auto const sams_test = test_mailbox_of(copy.data, sams_id);
        EXPECT_FALSE(sams_test.is_error()) << sams_test.error().text;
    });
}

}
}
