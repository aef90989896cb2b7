// LibsecretStore in a process whose session bus does not exist: the keyring cannot be reached.

#include <chrono>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/secret_store_failure.h"
#include "platform/secret_store_libsecret.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;

// Must take effect before anything in the process touches D-Bus: GDBus remembers the bus.
class NoSessionBusEnvironment : public ::testing::Environment {
public:
    // Runs once before any test in this binary. The address points at a socket inside a folder
    // that does not exist, and the process id makes it unique per process.
    void SetUp() override
    {
        auto const address = fmt::format("unix:path=/nonexistent-welkinor-{}/bus", getpid());
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // Clearing DISPLAY and WAYLAND_DISPLAY leaves the process with no display session either.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
};

::testing::Environment* const no_bus_environment = ::testing::AddGlobalTestEnvironment(new NoSessionBusEnvironment);

// Each operation reduces its call to the Error it returns, so all four calls can be checked by one
// loop.
struct Operation {
    char const* name;
    std::function<Error(SecretStore&)> call;
};

TEST(LibsecretStoreWithoutBus, EveryCallFailsAsCannotAccessLongBeforeTheBound)
{
    // No limit is passed, so the store uses LibsecretStore::default_call_limit.
    LibsecretStore store("welkinor-test.no-bus");
    std::vector<Operation> const operations {
        { "set", [](SecretStore& s) { return s.set("connection-7", "never stored").release_error(); } },
        { "get", [](SecretStore& s) { return s.get("connection-7").release_error(); } },
        { "remove", [](SecretStore& s) { return s.remove("connection-7").release_error(); } },
        { "entry_names", [](SecretStore& s) { return s.entry_names().release_error(); } },
    };
    for (auto const& operation : operations) {
        SCOPED_TRACE(operation.name);
        auto const started = std::chrono::steady_clock::now();
        auto const error = operation.call(store);
        auto const took = std::chrono::steady_clock::now() - started;

        // The connect failure must appear word for word inside the cannot-access text.
        EXPECT_EQ(error.text,
            "Welkinor could not reach your computer's keychain, so it will not save passwords. Make sure your "
            "system keyring (GNOME Keyring or KWallet) is running and unlocked. (Couldn't access platform secure "
            "storage: Could not connect: No such file or directory)");
        EXPECT_EQ(classify_secret_store_error(error), SecretStoreFailureKind::CannotAccess);
        // The secret being stored must never leak into the error text.
        EXPECT_EQ(error.text.find("never stored"), std::string::npos);
        // A missing socket fails at once. Staying under half the default limit shows no time-out
        // was waited out.
        EXPECT_LT(took, LibsecretStore::default_call_limit / 2);
    }
}

}
}
