// LibsecretStore against a real gnome-keyring-daemon on a private session bus.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/secret_store_failure.h"
#include "platform/secret_store_libsecret.h"
#include "support/keyring_session.h"

namespace welkinor {
namespace {

using testing::KeyringDaemon;
using testing::KeyringSessionEnvironment;
using testing::LockedKeyring;
using testing::per_test_service_name;
using testing::run_tool;
using namespace std::chrono_literals;

::testing::Environment* const keyring_environment
    = ::testing::AddGlobalTestEnvironment(new KeyringSessionEnvironment(KeyringDaemon::Unlocked));

// Each test gets a fresh service name, so entries left behind by one test never appear in another
// test's get or entry_names.
class LibsecretStoreTest : public ::testing::Test {
protected:
    // Declared before store so it is initialised first, since store is constructed from it.
    std::string const service = per_test_service_name();
    LibsecretStore store { service };

    // Fails the test if the read itself errs, and returns nullopt in that case. Otherwise a
    // nullopt value means the entry does not exist.
    std::optional<std::string> stored(std::string_view entry)
    {
        auto secret = store.get(entry);
        EXPECT_FALSE(secret.is_error()) << secret.error().text;
        return secret.is_error() ? std::nullopt : secret.value();
    }
};

TEST_F(LibsecretStoreTest, SetGetOverwriteRemove)
{
    // A missing entry is an empty value, not an error.
    EXPECT_EQ(stored("connection-7"), std::nullopt);

    ASSERT_FALSE(store.set("connection-7", "first secret").is_error());
    EXPECT_EQ(stored("connection-7"), "first secret");

    ASSERT_FALSE(store.set("connection-7", "second secret").is_error());
    EXPECT_EQ(stored("connection-7"), "second secret");

    ASSERT_FALSE(store.remove("connection-7").is_error());
    EXPECT_EQ(stored("connection-7"), std::nullopt);

    // Removing an entry that is already gone still succeeds.
    auto const again = store.remove("connection-7");
    EXPECT_FALSE(again.is_error()) << again.error().text;
}

TEST_F(LibsecretStoreTest, EntriesAreSeparateByNameAndService)
{
    // Uses the same entry names as store under a different service. Entries are keyed by both, so
    // writes to one store never touch the other.
    LibsecretStore other_service(service + ".other");
    ASSERT_FALSE(store.set("connection-1", "one").is_error());
    ASSERT_FALSE(store.set("connection-2", "two").is_error());
    ASSERT_FALSE(other_service.set("connection-1", "elsewhere").is_error());

    EXPECT_EQ(stored("connection-1"), "one");
    EXPECT_EQ(stored("connection-2"), "two");
    EXPECT_EQ(other_service.get("connection-1").value(), "elsewhere");

    ASSERT_FALSE(store.remove("connection-1").is_error());
    EXPECT_EQ(stored("connection-1"), std::nullopt);
    EXPECT_EQ(stored("connection-2"), "two");
    EXPECT_EQ(other_service.get("connection-1").value(), "elsewhere");
}

// Every name under the service, whoever wrote it, each once; nothing of another service.
TEST_F(LibsecretStoreTest, EntryNamesAreTheServicesOwn)
{
    // An empty service lists as an empty vector, not as an error.
    EXPECT_EQ(store.entry_names().value(), std::vector<std::string> {});

    LibsecretStore other_service(service + ".other");
    ASSERT_FALSE(other_service.set("connection-9", "elsewhere").is_error());
    ASSERT_FALSE(store.set("connection-2", "two").is_error());
    ASSERT_FALSE(store.set("bot-token", "kept").is_error());
    // Overwriting connection-2 must not make its name appear twice in the list.
    ASSERT_FALSE(store.set("connection-2", "two again").is_error());
    // An item written by secret-tool with the same service and account attributes counts as one of
    // the service's own entries.
    ASSERT_EQ(run_tool({ "secret-tool", "store", "--label=by hand", "service", service, "account", "connection-10" },
                  "typed in")
                  .exit_code,
        0);
    // Without an account there is no name to address the item by.
    ASSERT_EQ(run_tool({ "secret-tool", "store", "--label=no account", "service", service, "kind", "other" }, "x")
                  .exit_code,
        0);

    auto const names = store.entry_names();
    ASSERT_FALSE(names.is_error()) << names.error().text;
    // Names come back in plain string order, so connection-10 sorts before connection-2.
    EXPECT_EQ(names.value(), (std::vector<std::string> { "bot-token", "connection-10", "connection-2" }));
    EXPECT_EQ(other_service.entry_names().value(), std::vector<std::string> { "connection-9" });

    ASSERT_FALSE(store.remove("connection-2").is_error());
    EXPECT_EQ(store.entry_names().value(), (std::vector<std::string> { "bot-token", "connection-10" }));
}

TEST_F(LibsecretStoreTest, SecretsComeBackByteForByte)
{
    // The explicit length keeps the NUL and the bytes after it; constructing from the bare literal
    // would stop at the NUL.
    std::string const with_nul("before\0after", 12);
    // Empty, multibyte UTF-8, an embedded NUL, 20000 bytes, and surrounding whitespace with
    // newlines must all come back unchanged.
    std::vector<std::string> const secrets {
        "",
        "pässwörd ✓ 密码",
        with_nul,
        std::string(20000, 'k'),
        "  spaces and\nnew lines\n",
    };
    for (auto const& secret : secrets) {
        ASSERT_FALSE(store.set("connection-3", secret).is_error()) << secret.size();
        EXPECT_EQ(stored("connection-3"), secret) << secret.size();
    }
}

TEST_F(LibsecretStoreTest, EntryIsVisibleToSecretTool)
{
    ASSERT_FALSE(store.set("connection-7", "sk-visible").is_error());
    // secret-tool finds the item by the service and account attributes, which shows the store
    // writes exactly those attributes.
    auto const lookup = run_tool({ "secret-tool", "lookup", "service", service, "account", "connection-7" });
    EXPECT_EQ(lookup.exit_code, 0);
    EXPECT_EQ(lookup.output, "sk-visible");

    ASSERT_FALSE(store.remove("connection-7").is_error());
    // A non-zero exit from secret-tool lookup means no item was found.
    EXPECT_NE(run_tool({ "secret-tool", "lookup", "service", service, "account", "connection-7" }).exit_code, 0);
}

TEST_F(LibsecretStoreTest, ReadsAnEntryWrittenBySecretTool)
{
    auto const written = run_tool(
        { "secret-tool", "store", "--label=by hand", "service", service, "account", "connection-4" }, "typed in");
    ASSERT_EQ(written.exit_code, 0);
    EXPECT_EQ(stored("connection-4"), "typed in");
    ASSERT_FALSE(store.remove("connection-4").is_error());
    EXPECT_EQ(stored("connection-4"), std::nullopt);
}

TEST_F(LibsecretStoreTest, SecretThatIsNotTextIsReportedAsSuch)
{
    // These bytes are not valid UTF-8. get must report NotUtf8 instead of returning them, while
    // remove still works on such an entry.
    auto const written = run_tool(
        { "secret-tool", "store", "--label=binary", "service", service, "account", "connection-5" }, "\xff\xfe\x80");
    ASSERT_EQ(written.exit_code, 0);

    auto const secret = store.get("connection-5");
    ASSERT_TRUE(secret.is_error());
    EXPECT_EQ(secret.error().text, "Data is not UTF-8 encoded");
    EXPECT_EQ(classify_secret_store_error(secret.error()), SecretStoreFailureKind::NotUtf8);
    EXPECT_FALSE(store.remove("connection-5").is_error());
}

TEST_F(LibsecretStoreTest, EntryNameThatIsNotTextIsRefused)
{
    // The length of 13 keeps the embedded NUL. set, get and remove must all refuse both names.
    std::string const name("connection\0-9", 13);
    for (auto const& entry : { name, std::string("connection-\xff") }) {
        auto const result = store.set(entry, "secret");
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().text, "Attribute account is invalid: it is not UTF-8 text");
        EXPECT_TRUE(store.get(entry).is_error());
        EXPECT_TRUE(store.remove(entry).is_error());
    }
}

TEST_F(LibsecretStoreTest, WorksFromSeveralThreadsAtOnce)
{
    std::vector<std::thread> threads;
    // One slot per thread, written only by its own thread, so no lock is needed. An empty slot
    // after join means every round of that thread succeeded.
    std::vector<std::string> failures(4);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value so each thread keeps its own index. Each thread uses its own
        // entry, so a wrong secret would point to interference between threads inside the store.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                auto const entry = fmt::format("connection-{}", t);
                auto const secret = fmt::format("secret {} {}", t, round);
                if (auto set = store.set(entry, secret); set.is_error())
                    failures[t] = set.error().text;
                else if (auto got = store.get(entry); got.is_error() || got.value() != secret)
                    failures[t] = got.is_error() ? got.error().text : "wrong secret";
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (auto const& failure : failures)
        EXPECT_EQ(failure, "");
}

// Another program (another data folder of the account) may remove an entry while this one reads
// it: the read finds the secret or finds no entry, never a failure, a locked keyring least of all.
TEST_F(LibsecretStoreTest, AnEntryRemovedWhileItIsReadIsMissing)
{
    std::string const secret = "comes and goes";
    // Atomic because the writer thread polls it while the main thread clears it.
    std::atomic<bool> reading = true;
    std::string writer_failure;
    std::thread writer([&] {
        // The writer alternates set and remove until the reads are done or one of its own calls
        // fails.
        while (reading && writer_failure.empty()) {
            if (auto const set = store.set("connection-7", secret); set.is_error())
                writer_failure = set.error().text;
            else if (auto const removed = store.remove("connection-7"); removed.is_error())
                writer_failure = removed.error().text;
        }
    });
    // Keyed by error text or by the unexpected secret, so a failing run reports each distinct
    // wrong answer with its count.
    std::map<std::string, int> wrong_answers;
    int found = 0;
    int missing = 0;
    // 500 reads race against a writer in a tight loop. The checks after the loop require that both
    // outcomes were seen.
    for (int read = 0; read < 500; ++read) {
        auto const got = store.get("connection-7");
        if (got.is_error())
            ++wrong_answers[got.error().text];
        else if (!got.value())
            ++missing;
        else if (*got.value() == secret)
            ++found;
        else
            ++wrong_answers["another secret: " + *got.value()];
    }
    // Without this the writer's loop would end only on a failure, and join would never return.
    reading = false;
    writer.join();

    ASSERT_EQ(writer_failure, "");
    EXPECT_EQ(wrong_answers, (std::map<std::string, int> {}));
    // The reads met the entry both there and gone, so they did run into its removals.
    EXPECT_GT(found, 0);
    EXPECT_GT(missing, 0);
}

// The GTK main thread calls the store from inside its own main loop: the call must run on its
// private context and not need the outer loop to turn.
TEST_F(LibsecretStoreTest, WorksFromInsideARunningMainLoop)
{
    struct Call {
        LibsecretStore* store;
        GMainLoop* loop;
        Result<std::optional<std::string>> answer;
    };
    // Written before the loop starts, so the call made inside the loop only reads.
    ASSERT_FALSE(store.set("connection-8", "from the loop").is_error());
    // A loop on the default main context plays the part of the application's main loop.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    Call call { &store, loop, {} };
    // The idle callback runs once inside the running loop: it stores the answer, quits the loop,
    // and returns G_SOURCE_REMOVE so it does not run again. call lives on the stack until after
    // the loop has finished, so the pointer stays valid.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            c->answer = c->store->get("connection-8");
            g_main_loop_quit(c->loop);
            return G_SOURCE_REMOVE;
        },
        &call);
    // Blocks until the callback quits the loop. If get needed this loop to turn, it would never
    // return.
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    ASSERT_FALSE(call.answer.is_error()) << call.answer.error().text;
    EXPECT_EQ(call.answer.value(), "from the loop");
}

// A locked keyring still holds its entries. Reading or removing one is a refusal of the keyring
// that names it, never "no entry" or "removed", and comes without waiting on an unlock prompt: the
// store's limit here is short, so a wait would show as a time-out text instead of hanging.
TEST_F(LibsecretStoreTest, LockedKeyringRefusesToReadOrRemoveItsEntries)
{
    ASSERT_FALSE(store.set("connection-7", "kept while locked").is_error());
    // Same service as store, so it sees connection-7; only the per-call limit differs.
    LibsecretStore quick(service, 4s);
    // Locks the keyring for this object's lifetime. It is created after the set, so the entry was
    // written while the keyring was unlocked.
    LockedKeyring locked(KeyringSessionEnvironment::session());
    ASSERT_EQ(locked.label(), "Login");
    // The refusal names the keyring by its label, which the line above confirmed is Login.
    auto const refused = fmt::format("Welkinor could not reach your computer's keychain, so it will not save passwords. "
                                     "Make sure your system keyring (GNOME Keyring or KWallet) is running and unlocked. "
                                     "(Platform secure storage failure: the keyring '{}' that holds this entry is locked)",
        locked.label());

    struct Call {
        std::string name;
        std::function<std::optional<Error>()> run;
    };
    // A generic lambda, so one helper turns both the get result and the remove result into an
    // optional Error.
    auto const failure_of = [](auto const& result) {
        return result.is_error() ? std::optional<Error>(result.error()) : std::nullopt;
    };
    std::vector<Call> const calls {
        { "get", [&] { return failure_of(quick.get("connection-7")); } },
        { "remove", [&] { return failure_of(quick.remove("connection-7")); } },
    };
    for (auto const& call : calls) {
        auto const error = call.run();
        ASSERT_TRUE(error.has_value()) << call.name;
        EXPECT_EQ(error->text, refused) << call.name;
        // A locked keyring is reported as PlatformFailure, not CannotAccess.
        EXPECT_EQ(classify_secret_store_error(*error), SecretStoreFailureKind::PlatformFailure) << call.name;
    }

    // An entry that is in no keyring at all is still simply missing.
    auto const absent = quick.get("connection-8");
    ASSERT_FALSE(absent.is_error()) << absent.error().text;
    EXPECT_EQ(absent.value(), std::nullopt);
    auto const absent_removed = quick.remove("connection-8");
    EXPECT_FALSE(absent_removed.is_error()) << absent_removed.error().text;

    // Nothing can be stored in it either, and that is a refusal too, not a time-out.
    auto const stored_while_locked = quick.set("connection-9", "never stored");
    ASSERT_TRUE(stored_while_locked.is_error());
    EXPECT_EQ(classify_secret_store_error(stored_while_locked.error()), SecretStoreFailureKind::PlatformFailure)
        << stored_while_locked.error().text;
}

// The names of a locked keyring's entries are no secret: they are listed without an unlock prompt.
TEST_F(LibsecretStoreTest, ALockedKeyringsEntriesAreNamed)
{
    ASSERT_FALSE(store.set("connection-7", "kept while locked").is_error());
    LibsecretStore quick(service, 4s);
    LockedKeyring const locked(KeyringSessionEnvironment::session());

    // entry_names succeeds on a locked keyring, unlike get and remove.
    auto const names = quick.entry_names();
    ASSERT_FALSE(names.is_error()) << names.error().text;
    EXPECT_EQ(names.value(), std::vector<std::string> { "connection-7" });
}

TEST_F(LibsecretStoreTest, EntryOutlivesALockAndCanBeRemovedOnceUnlocked)
{
    ASSERT_FALSE(store.set("connection-7", "kept while locked").is_error());
    {
        // The lock ends at the closing brace, so the reads after it run against an unlocked
        // keyring.
        LockedKeyring const locked(KeyringSessionEnvironment::session());
        // Uses the store with the default limit. The remove fails while the keyring is locked and
        // must leave the entry in place.
        EXPECT_TRUE(store.remove("connection-7").is_error());
    }
    // The failed remove did not delete the entry.
    EXPECT_EQ(stored("connection-7"), "kept while locked");
    auto const removed = store.remove("connection-7");
    ASSERT_FALSE(removed.is_error()) << removed.error().text;
    EXPECT_EQ(stored("connection-7"), std::nullopt);
}

}
}
