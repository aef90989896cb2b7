#include "platform/secret_store_libsecret.h"

#include <memory>
#include <optional>
#include <set>
#include <type_traits>

#include <fmt/format.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include "platform/secret_store_failure.h"

namespace welkinor {

namespace {

using Clock = std::chrono::steady_clock;

// After the limit has passed, a cancelled operation normally reports back on the next iteration;
// this is how long it may take before the call is abandoned instead.
constexpr std::chrono::milliseconds cancel_grace { 250 };

// Lookups must not depend on the schema name (other tools, secret-tool among them, write items
// without it), so only the two attributes select an item.
SecretSchema const& credential_schema()
{
    static SecretSchema const schema = [] {
        SecretSchema built {};
        built.name = WELKINOR_APP_ID ".Credential";
        built.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        built.attributes[0] = { "service", SECRET_SCHEMA_ATTRIBUTE_STRING };
        built.attributes[1] = { "account", SECRET_SCHEMA_ATTRIBUTE_STRING };
        return built;
    }();
    return schema;
}

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using AsyncResultPtr = std::unique_ptr<GAsyncResult, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

// The attributes that select items: the service's, and with an entry name that entry's alone.
// The table borrows the strings.
class ItemAttributes {
public:
    ItemAttributes(std::string const& service, std::optional<std::string_view> entry)
        : m_service(service)
        , m_account(entry.value_or(std::string_view {}))
        , m_table(g_hash_table_new(g_str_hash, g_str_equal))
    {
        g_hash_table_insert(m_table.get(), const_cast<char*>("service"), m_service.data());
        if (entry)
            g_hash_table_insert(m_table.get(), const_cast<char*>("account"), m_account.data());
    }

    GHashTable* table() const { return m_table.get(); }

private:
    std::string m_service;
    std::string m_account;
    HashTablePtr m_table;
};

bool is_cannot_access(GError const& error)
{
    if (error.domain == G_IO_ERROR)
        return error.code == G_IO_ERROR_TIMED_OUT || error.code == G_IO_ERROR_CLOSED;
    if (error.domain != G_DBUS_ERROR)
        return false;
    switch (static_cast<GDBusError>(error.code)) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
    default:
        return false;
    }
}

// A failure of the Secret Service call itself (the bus was reached).
Error service_failure(ErrorPtr error)
{
    g_dbus_error_strip_remote_error(error.get());
    std::string cause = error->message;
    if (is_cannot_access(*error))
        return SecretStoreFailure::cannot_access(std::move(cause)).to_error();
    return SecretStoreFailure::platform_failure(std::move(cause)).to_error();
}

// NUL is a valid character, but g_utf8_validate stops at it: validate the runs between NULs.
bool is_utf8_text(char const* bytes, std::size_t length)
{
    char const* const stop = bytes + length;
    while (bytes < stop) {
        char const* end = nullptr;
        if (g_utf8_validate(bytes, stop - bytes, &end))
            return true;
        if (*end != '\0')
            return false;
        bytes = end + 1;
    }
    return true;
}

// D-Bus carries attribute values as strings, which must be UTF-8 without NULs; GLib aborts on
// anything else, so such a name is refused before it gets there.
Result<void> check_attribute(std::string_view name, std::string_view value)
{
    if (value.find('\0') != std::string_view::npos || !is_utf8_text(value.data(), value.size()))
        return Error::format("Attribute {} is invalid: it is not UTF-8 text", name);
    return ok();
}

// What one asynchronous operation shares with its completion callback.
struct PendingCall {
    GAsyncResult* result = nullptr;
    bool expired = false;
};

void on_ready(GObject*, GAsyncResult* result, gpointer data)
{
    static_cast<PendingCall*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean on_expired(gpointer data)
{
    static_cast<PendingCall*>(data)->expired = true;
    return G_SOURCE_REMOVE;
}

// Runs asynchronous GLib operations one after another on a private main context, pushed as the
// thread's default for as long as this object lives, so their callbacks come back here and
// nowhere else, whichever thread this is (the GTK main thread included: its own loop is not
// iterated meanwhile). All operations together end at one deadline.
class BoundedCalls {
public:
    explicit BoundedCalls(std::chrono::milliseconds limit)
        : m_limit(limit)
        , m_deadline(Clock::now() + limit)
        , m_context(g_main_context_new())
        , m_cancellable(g_cancellable_new())
    {
        g_main_context_push_thread_default(m_context);
    }

    ~BoundedCalls()
    {
        g_main_context_pop_thread_default(m_context);
        g_object_unref(m_cancellable);
        g_main_context_unref(m_context);
    }

    BoundedCalls(BoundedCalls const&) = delete;
    BoundedCalls& operator=(BoundedCalls const&) = delete;

    // Starts one operation through `start(cancellable, callback, user_data)` and waits for its
    // result, or fails as "cannot access" once the deadline has passed.
    template<typename Start>
    Result<AsyncResultPtr> run(Start&& start)
    {
        auto pending = std::make_unique<PendingCall>();
        start(m_cancellable, on_ready, pending.get());
        wait(*pending, std::chrono::ceil<std::chrono::milliseconds>(m_deadline - Clock::now()));
        if (pending->result)
            return AsyncResultPtr(pending->result);

        g_cancellable_cancel(m_cancellable);
        pending->expired = false;
        wait(*pending, cancel_grace);
        if (pending->result)
            g_object_unref(pending->result);
        else
            // The operation still refers to `pending`, but it can only complete on this private
            // context, which nobody iterates any more: leaving both behind is safe.
            (void)pending.release();
        return SecretStoreFailure::cannot_access(
            fmt::format("the keyring did not answer within {:g} seconds", m_limit.count() / 1000.0))
            .to_error();
    }

    // The session bus, the first thing every call needs; failing to reach it means there is no
    // keyring to talk to, whatever GLib's reason (no address, no socket, no way to autolaunch).
    Result<void> connect_bus()
    {
        auto result = TRY(run([](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            g_bus_get(G_BUS_TYPE_SESSION, cancellable, callback, data);
        }));
        GError* error = nullptr;
        GDBusConnection* connection = g_bus_get_finish(result.get(), &error);
        if (!connection) {
            ErrorPtr owned(error);
            return SecretStoreFailure::cannot_access(owned->message).to_error();
        }
        g_object_unref(connection);
        return ok();
    }

private:
    void wait(PendingCall& pending, std::chrono::milliseconds limit)
    {
        GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(limit.count(), 0)));
        g_source_set_callback(timer, on_expired, &pending, nullptr);
        g_source_attach(timer, m_context);
        while (!pending.result && !pending.expired)
            g_main_context_iteration(m_context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
    }

    std::chrono::milliseconds m_limit;
    Clock::time_point m_deadline;
    GMainContext* m_context;
    GCancellable* m_cancellable;
};

// The operations on the items of one entry (of every entry of the service when `entry` is none),
// from reaching the bus to their results, within `limit` together. `body(calls, attributes)` runs
// them once the bus is reached.
template<typename Body>
std::invoke_result_t<Body, BoundedCalls&, GHashTable*> with_items(std::string const& service,
    std::optional<std::string_view> entry, std::chrono::milliseconds limit, Body&& body)
{
    if (entry)
        TRY(check_attribute("account", *entry));
    BoundedCalls calls(limit);
    TRY(calls.connect_bus());
    ItemAttributes const attributes(service, entry);
    return body(calls, attributes.table());
}

struct ItemListFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Whether another look at the keyring can tell more than the last one did. A look that met items
// going away (another program removing them while it ran) says little about the entry, and a
// fresh one shows what is there now. The keyring never lists a removed item again (an item's
// path is never given twice), so a look that meets the very same as the one before has met no
// removal: that is how the keyring stands. Every look counts against the operation's one limit.
class LooksAgain {
public:
    // True, and remembered, when `met` differs from what the look before met.
    bool after(std::string met)
    {
        if (met == m_before)
            return false;
        m_before = std::move(met);
        return true;
    }

private:
    std::optional<std::string> m_before;
};

// libsecret's own error for an item that the keyring listed and then could not show, because it
// was removed in between; a refusal of the keyring itself comes as a remote error.
bool is_item_gone(GError const& error)
{
    return error.domain == G_DBUS_ERROR && error.code == G_DBUS_ERROR_UNKNOWN_METHOD
        && !g_dbus_error_is_remote_error(&error);
}

// Every item of the entry, in every collection, locked ones included. libsecret's own lookup
// and clear skip locked items or ask to unlock them; an unlock prompt that nobody can answer
// waits for ever, and skipping makes a locked keyring look empty. So nothing is unlocked here:
// the caller sees the locked items and reports them. A search fails as a whole when one item it
// listed is gone before libsecret has loaded it; it is then made again, within the same limit.
Result<ItemList> search_items(BoundedCalls& calls, GHashTable* attributes, SecretSearchFlags extra)
{
    auto const flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | extra);
    LooksAgain looks;
    for (;;) {
        auto const result = TRY(calls.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            secret_service_search(nullptr, &credential_schema(), attributes, flags, cancellable, callback, data);
        }));
        GError* error = nullptr;
        ItemList items(secret_service_search_finish(nullptr, result.get(), &error));
        if (!error)
            return items;
        ErrorPtr owned(error);
        if (!is_item_gone(*owned) || !looks.after(owned->message))
            return service_failure(std::move(owned));
    }
}

// The label of the collection that holds `item` ("Login" for GNOME's default keyring), when the
// keyring tells it within the time left. An item's object path lies under its collection's.
std::optional<std::string> collection_label(BoundedCalls& calls, SecretItem* item)
{
    GDBusProxy* const proxy = G_DBUS_PROXY(item);
    std::string_view const item_path = g_dbus_proxy_get_object_path(proxy);
    auto const slash = item_path.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return std::nullopt;
    std::string const collection_path(item_path.substr(0, slash));
    GDBusConnection* const bus = g_dbus_proxy_get_connection(proxy);
    auto const result = calls.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        g_dbus_connection_call(bus, g_dbus_proxy_get_name(proxy), collection_path.c_str(),
            "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Label"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable, callback, data);
    });
    if (result.is_error())
        return std::nullopt;
    GError* error = nullptr;
    GVariant* const reply = g_dbus_connection_call_finish(bus, result.value().get(), &error);
    if (!reply) {
        g_error_free(error);
        return std::nullopt;
    }
    GVariant* label = nullptr;
    g_variant_get(reply, "(v)", &label);
    std::optional<std::string> text;
    if (g_variant_is_of_type(label, G_VARIANT_TYPE_STRING))
        text = g_variant_get_string(label, nullptr);
    g_variant_unref(label);
    g_variant_unref(reply);
    return text;
}

Error locked_failure(BoundedCalls& calls, SecretItem* item)
{
    auto const label = collection_label(calls, item);
    return SecretStoreFailure::locked(label ? std::optional<std::string_view>(*label) : std::nullopt).to_error();
}

}

LibsecretStore::LibsecretStore(std::string service, std::chrono::milliseconds call_limit)
    : m_service(std::move(service))
    , m_call_limit(call_limit)
{
}

Result<void> LibsecretStore::set(std::string_view entry, std::string_view secret)
{
    auto const label = fmt::format("Welkinor: {}", entry);
    // secret_value_new copies the bytes into libsecret's non-pageable memory.
    SecretValuePtr const value(secret_value_new(secret.empty() ? "" : secret.data(),
        static_cast<gssize>(secret.size()), "text/plain"));
    return with_items(m_service, entry, m_call_limit, [&](BoundedCalls& calls, GHashTable* attributes) -> Result<void> {
        auto const result = TRY(calls.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            secret_password_storev_binary(&credential_schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                value.get(), cancellable, callback, data);
        }));
        GError* error = nullptr;
        if (!secret_password_store_finish(result.get(), &error))
            return service_failure(ErrorPtr(error));
        return ok();
    });
}

Result<std::optional<std::string>> LibsecretStore::get(std::string_view entry)
{
    using Answer = Result<std::optional<std::string>>;
    return with_items(m_service, entry, m_call_limit, [](BoundedCalls& calls, GHashTable* attributes) -> Answer {
        SecretValuePtr value;
        LooksAgain looks;
        for (;;) {
            auto const items = TRY(search_items(calls, attributes, SECRET_SEARCH_LOAD_SECRETS));
            // An unlocked item answers; when none does, a locked one is what the person must hear
            // about. An item that showed as unlocked and still came without its secret was removed
            // (or locked) after the search listed it: the keyring gives no secret for either. A
            // fresh look shows which, or that the entry is gone.
            SecretItem* locked = nullptr;
            SecretItem* without_secret = nullptr;
            std::string without_secret_paths;
            for (GList* node = items.get(); node && !value; node = node->next) {
                auto* const item = SECRET_ITEM(node->data);
                SecretValuePtr secret(secret_item_get_secret(item));
                if (secret_item_get_locked(item)) {
                    if (!locked)
                        locked = item;
                } else if (secret) {
                    value = std::move(secret);
                } else {
                    if (!without_secret)
                        without_secret = item;
                    without_secret_paths.append(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))).push_back('\n');
                }
            }
            if (value)
                break;
            if (locked)
                return locked_failure(calls, locked);
            if (!without_secret)
                return std::optional<std::string> {};
            // The same items without their secrets twice are no removal: the keyring withholds
            // their secrets as it does a locked item's.
            if (!looks.after(std::move(without_secret_paths)))
                return locked_failure(calls, without_secret);
        }
        // The stored bytes come whatever their content type, so a secret that is not text is
        // reported as such instead of looking like a missing entry.
        gsize length = 0;
        char const* bytes = secret_value_get(value.get(), &length);
        if (!is_utf8_text(bytes, length))
            return SecretStoreFailure::not_utf8().to_error();
        return std::optional<std::string> { std::string(bytes, length) };
    });
}

Result<void> LibsecretStore::remove(std::string_view entry)
{
    return with_items(m_service, entry, m_call_limit, [](BoundedCalls& calls, GHashTable* attributes) -> Result<void> {
        auto const items = TRY(search_items(calls, attributes, SECRET_SEARCH_NONE));
        // Every unlocked item goes; a locked one stays, and then the entry has not been removed.
        SecretItem* locked = nullptr;
        for (GList* node = items.get(); node; node = node->next) {
            auto* const item = SECRET_ITEM(node->data);
            if (secret_item_get_locked(item)) {
                if (!locked)
                    locked = item;
                continue;
            }
            auto const deleted = TRY(calls.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
                secret_item_delete(item, cancellable, callback, data);
            }));
            GError* error = nullptr;
            if (!secret_item_delete_finish(item, deleted.get(), &error) && error)
                return service_failure(ErrorPtr(error));
        }
        if (locked)
            return locked_failure(calls, locked);
        return ok();
    });
}

Result<std::vector<std::string>> LibsecretStore::entry_names()
{
    using Answer = Result<std::vector<std::string>>;
    return with_items(m_service, std::nullopt, m_call_limit, [](BoundedCalls& calls, GHashTable* attributes) -> Answer {
        auto const items = TRY(search_items(calls, attributes, SECRET_SEARCH_NONE));
        // An entry may have an item in several collections; an item without an account (written
        // by another tool) has no name to address it by.
        std::set<std::string> names;
        for (GList* node = items.get(); node; node = node->next) {
            HashTablePtr const item_attributes(secret_item_get_attributes(SECRET_ITEM(node->data)));
            if (!item_attributes)
                continue;
            if (auto const* account = static_cast<char const*>(g_hash_table_lookup(item_attributes.get(), "account")))
                names.emplace(account);
        }
        return std::vector<std::string>(names.begin(), names.end());
    });
}

}
