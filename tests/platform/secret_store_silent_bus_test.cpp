// LibsecretStore on a session bus without a working Secret Service: nobody owns the name, or an
// owner that never answers. Both mean the keyring cannot be accessed, and neither may hold a
// call past its bound.

#include <chrono>
#include <functional>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/secret_store_failure.h"
#include "platform/secret_store_libsecret.h"
#include "support/keyring_session.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::KeyringDaemon;
using testing::KeyringSessionEnvironment;
using testing::per_test_service_name;

::testing::Environment* const bus_environment
    = ::testing::AddGlobalTestEnvironment(new KeyringSessionEnvironment(KeyringDaemon::Absent));

// The common start of every unreachable text. Each test checks the detail after it separately.
constexpr std::string_view unreachable_prefix
    = "Welkinor could not reach your computer's keychain, so it will not save passwords. Make sure your system "
      "keyring (GNOME Keyring or KWallet) is running and unlocked. (Couldn't access platform secure storage: ";

// Owns the Secret Service name on its own connection and swallows every call made to it.
class SilentSecretService {
public:
    // Connects its own client to the test session bus, installs the call-swallowing filter, then
    // claims org.freedesktop.secrets. Any failure throws, so a test never runs against a
    // half-built service.
    SilentSecretService()
    {
        GError* error = nullptr;
        // A separate connection from the store's, so the store's calls arrive here as incoming
        // messages.
        m_connection = g_dbus_connection_new_for_address_sync(KeyringSessionEnvironment::session().bus_address().c_str(),
            static_cast<GDBusConnectionFlags>(
                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!m_connection)
            throw std::runtime_error(error->message);
        // Installed before the name is claimed, so no call that reaches the new owner is ever
        // answered.
        g_dbus_connection_add_filter(m_connection, swallow_calls, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply)
            throw std::runtime_error(error->message);
        guint32 outcome = 0;
        g_variant_get(reply, "(u)", &outcome);
        g_variant_unref(reply);
        // Any outcome other than 1 throws, so a test runs only while this connection holds the
        // name.
        if (outcome != 1)
            throw std::runtime_error("could not own org.freedesktop.secrets");
    }

    ~SilentSecretService()
    {
        // Closing the connection releases the name, so later tests see an unowned name again.
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }

private:
    // Unreferences and drops each incoming method call, so its caller never gets a reply. Replies
    // and outgoing messages pass unchanged, which lets the constructor's own RequestName reply
    // through.
    static GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer)
    {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }

    GDBusConnection* m_connection = nullptr;
};

struct Operation {
    char const* name;
    std::function<Error(SecretStore&)> call;
};

// Shared by both tests; each lambda reduces its call to the Error it returns.
std::vector<Operation> const operations {
    { "set", [](SecretStore& s) { return s.set("connection-7", "never stored").release_error(); } },
    { "get", [](SecretStore& s) { return s.get("connection-7").release_error(); } },
    { "remove", [](SecretStore& s) { return s.remove("connection-7").release_error(); } },
    { "entry_names", [](SecretStore& s) { return s.entry_names().release_error(); } },
};

// Without SilentSecretService nobody owns the name, so each call fails at once with a text that
// mentions org.freedesktop.secrets.
TEST(LibsecretStoreOnBusWithoutKeyring, EveryCallFailsAsCannotAccessLongBeforeTheBound)
{
    LibsecretStore store(per_test_service_name());
    for (auto const& operation : operations) {
        SCOPED_TRACE(operation.name);
        auto const started = std::chrono::steady_clock::now();
        auto const error = operation.call(store);
        auto const took = std::chrono::steady_clock::now() - started;

        EXPECT_TRUE(error.text.starts_with(unreachable_prefix)) << error.text;
        EXPECT_NE(error.text.find("org.freedesktop.secrets"), std::string::npos) << error.text;
        EXPECT_EQ(classify_secret_store_error(error), SecretStoreFailureKind::CannotAccess);
        EXPECT_LT(took, LibsecretStore::default_call_limit / 2);
    }
}

TEST(LibsecretStoreOnBusWithoutKeyring, KeyringThatNeverAnswersIsGivenUpAtTheBound)
{
    // Alive for the whole test; its destructor releases the name when the test ends.
    SilentSecretService const silent;
    // 300 ms appears in the time-out text as 0.3 seconds.
    auto const limit = 300ms;
    LibsecretStore store(per_test_service_name(), limit);
    for (auto const& operation : operations) {
        SCOPED_TRACE(operation.name);
        auto const started = std::chrono::steady_clock::now();
        auto const error = operation.call(store);
        auto const took = std::chrono::steady_clock::now() - started;

        EXPECT_EQ(error.text, fmt::format("{}the keyring did not answer within 0.3 seconds)", unreachable_prefix));
        EXPECT_EQ(classify_secret_store_error(error), SecretStoreFailureKind::CannotAccess);
        // Each call must actually wait out the limit, yet still end well before half the default
        // limit.
        EXPECT_GE(took, limit);
        EXPECT_LT(took, LibsecretStore::default_call_limit / 2);
    }
}

}
}
