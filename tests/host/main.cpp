// welkinor_test_host: the program's core without its window, for browser tests. It builds the
// state objects as the program does, serves the page on 127.0.0.1 and routes the page's calls to
// the real command dispatch. Test-only: it is never installed.
//
//   welkinor_test_host --data DIR [--port N] [--test-ca FILE] [--seed-sql FILE] [--telegram-base URL]
//                      [--mcp-ask-limit-ms N]
//                      [--microsoft-mail IMAP_PORT,SMTP_PORT]
//
//   --data DIR        the data folder (created when missing)
//   --port N          the port on 127.0.0.1; 0 (the default) picks a free one
//   --test-ca FILE    extra trust anchors (PEM) for the HTTP clients the host builds (today the
//                     update check's) and for the mail commands' IMAP and SMTP connections
//   --seed-sql FILE   SQL run once on the database after the state objects are built
//   --telegram-base URL  the Telegram Bot API base in place of Telegram's own (a fake's address);
//                     the page has no way to set it
//   --mcp-ask-limit-ms N  how long an assistant's ask waits for the person, in place of ten minutes
//   --microsoft-mail IMAP_PORT,SMTP_PORT  Sign in with Microsoft stores mailboxes on "localhost" at
//                     these ports (IMAP over TLS, SMTP with STARTTLS) in place of Microsoft's
//                     servers; the identity platform itself is the setting ms.authority
//
// Standard output, one line each, flushed as written:
//   <port>                          first, once the page can be loaded
//   keyring: secret-service|memory  the real keyring when the session bus has a Secret Service
//   update-check: <address>|off     the update check runs only when WELKINOR_LATEST_URL is set
//
// Links the page or a command would open in the browser are recorded, in order, and read back as
// a JSON array of addresses at GET /__opened. SIGINT and SIGTERM end the host with code 0.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <gio/gio.h>

#include "app/state_objects.h"
#include "app/update_check.h"
#include "core/runtime.h"
#include "host_application.h"
#include "host_server.h"
#include "mail/mail_trust.h"
#include "mail/microsoft_endpoints.h"
#include "phone/telegram_notifier.h"
#include "platform/secret_store_libsecret.h"
#include "platform/secret_store_memory.h"

namespace welkinor::host {
namespace {

struct HostOptions {
    std::filesystem::path data;
    std::uint16_t port { 0 };
    std::optional<std::filesystem::path> test_ca;
    std::optional<std::filesystem::path> seed_sql;
    std::optional<std::string> telegram_base;
    std::optional<std::chrono::milliseconds> mcp_ask_limit;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> microsoft_mail;
};

constexpr std::string_view usage
    = "usage: welkinor_test_host --data DIR [--port N] [--test-ca FILE] [--seed-sql FILE] [--telegram-base URL] "
      "[--mcp-ask-limit-ms N] [--microsoft-mail IMAP_PORT,SMTP_PORT]";

Result<std::uint16_t> read_port(std::string_view text)
{
    std::uint32_t port = 0;
    if (text.empty() || text.size() > 5)
        return Error::format("not a port: {}", text);
    for (char const digit : text) {
        if (digit < '0' || digit > '9')
            return Error::format("not a port: {}", text);
        port = port * 10 + static_cast<std::uint32_t>(digit - '0');
    }
    if (port > 65535)
        return Error::format("not a port: {}", text);
    return static_cast<std::uint16_t>(port);
}

Result<std::chrono::milliseconds> read_milliseconds(std::string_view text)
{
    std::uint64_t value = 0;
    if (text.empty() || text.size() > 9)
        return Error::format("not a number of milliseconds: {}", text);
    for (char const digit : text) {
        if (digit < '0' || digit > '9')
            return Error::format("not a number of milliseconds: {}", text);
        value = value * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    return std::chrono::milliseconds(value);
}

Result<HostOptions> read_options(std::vector<std::string_view> const& arguments)
{
    HostOptions options;
    bool has_data = false;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        auto const name = arguments[index];
        if (index + 1 == arguments.size())
            return Error::format("{} needs a value", name);
        auto const value = arguments[++index];
        if (name == "--data") {
            options.data = std::filesystem::absolute(value);
            has_data = true;
        } else if (name == "--port") {
            options.port = TRY(read_port(value));
        } else if (name == "--test-ca") {
            options.test_ca = std::filesystem::absolute(value);
        } else if (name == "--seed-sql") {
            options.seed_sql = std::filesystem::absolute(value);
        } else if (name == "--telegram-base") {
            options.telegram_base = std::string(value);
        } else if (name == "--mcp-ask-limit-ms") {
            options.mcp_ask_limit = TRY(read_milliseconds(value));
        } else if (name == "--microsoft-mail") {
            auto const comma = value.find(',');
            if (comma == std::string_view::npos)
                return Error::format("not two ports: {}", value);
            options.microsoft_mail = std::make_pair(TRY(read_port(value.substr(0, comma))), TRY(read_port(value.substr(comma + 1))));
        } else {
            return Error::format("unknown option {}", name);
        }
    }
    if (!has_data)
        return Error { "--data is required" };
    return options;
}

Result<std::string> read_file(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return Error::format("cannot read {}", path.string());
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Asked without starting anything: a bus that would have to launch a keyring for us has none
// running, and an unlocked one is what tests provide.
bool secret_service_on_session_bus()
{
    char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address)
        return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
            | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned;
}

struct ChosenStore {
    std::shared_ptr<SecretStore> store;
    std::string_view name;
};

ChosenStore choose_secret_store()
{
    // Its own service name: a host started on a desktop never touches the program's entries.
    if (secret_service_on_session_bus())
        return { std::make_shared<LibsecretStore>(WELKINOR_APP_ID ".test-host"), "secret-service" };
    return { std::make_shared<MemorySecretStore>(), "memory" };
}

// Like the program, the host ends without waiting for background work (an update check may be in
// the middle of a transfer) and without tearing down what that work still uses.
[[noreturn]] void end_process(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

void say(std::string_view line)
{
    fmt::print("{}\n", line);
    std::fflush(stdout);
}

int run(HostOptions const& options)
{
    asio::io_context main_loop;
    auto const keep_running = asio::make_work_guard(main_loop);
    Runtime runtime;
    // Synchronous commands and everything posted to the main loop run on this process's main
    // thread, one at a time, as on the program's GTK loop.
    runtime.set_main_loop_poster([&main_loop](std::function<void()> work) { asio::post(main_loop, std::move(work)); });

    EventStreams events;
    OpenedLinks links;
    HostApplication app(WELKINOR_VERSION, runtime, events, [&main_loop] { main_loop.stop(); });

    // Before the state objects: the email sender takes its trust anchors when it is built.
    if (options.test_ca)
        app.state().manage(std::make_shared<MailTrust>(MailTrust { MailTlsOptions { options.test_ca } }));
    // Likewise the Telegram bot takes its default base when it is built.
    if (options.telegram_base)
        app.state().manage(std::make_shared<TelegramEndpoint>(TelegramEndpoint { *options.telegram_base }));

    if (options.microsoft_mail) {
        MicrosoftEndpoints endpoints;
        endpoints.imap = { "localhost", options.microsoft_mail->first, Security::Tls };
        endpoints.smtp_personal = { "localhost", options.microsoft_mail->second, Security::StartTls };
        endpoints.smtp_work = endpoints.smtp_personal;
        app.state().manage(std::make_shared<MicrosoftEndpoints>(endpoints));
    }

    auto const secrets = choose_secret_store();
    auto objects = build_state_objects(app, options.data, secrets.store, links.opener());
    if (objects.is_error()) {
        fmt::print(stderr, "welkinor_test_host: {}\n", objects.error().text);
        return EXIT_FAILURE;
    }

    if (options.mcp_ask_limit)
        objects.value().mcp->ask_limit.store(*options.mcp_ask_limit);

    if (options.seed_sql) {
        auto const sql = read_file(*options.seed_sql);
        auto const seeded = sql.is_error()
            ? Result<void>(sql.error())
            : objects.value().data->db.with([&](Database& database) { return database.exec(sql.value()); });
        if (seeded.is_error()) {
            fmt::print(stderr, "welkinor_test_host: seed SQL: {}\n", seeded.error().text);
            return EXIT_FAILURE;
        }
    }

    std::string update_check = "off";
    if (std::getenv("WELKINOR_LATEST_URL")) {
        update_check = manifest_address_from_environment();
        UpdateCheckOptions check;
        check.http.extra_trust_anchors = options.test_ca;
        start_update_check(app, objects.value().update, update_check, check);
    }

    auto server = HostServer::start(HostServices { app, main_loop.get_executor(), events, links }, options.port);
    if (server.is_error()) {
        fmt::print(stderr, "welkinor_test_host: {}\n", server.error().text);
        return EXIT_FAILURE;
    }

    asio::signal_set stop_signals(main_loop, SIGINT, SIGTERM);
    stop_signals.async_wait([&main_loop](boost::system::error_code const&, int) { main_loop.stop(); });

    say(fmt::format("{}", server.value()->port()));
    say(fmt::format("keyring: {}", secrets.name));
    say(fmt::format("update-check: {}", update_check));

    main_loop.run();
    // The server is left running: a task may still emit an event into its streams until the
    // process ends.
    runtime.shutdown(std::chrono::milliseconds(0));
    end_process(app.exit_code().value_or(EXIT_SUCCESS));
}

}
}

int main(int argc, char** argv)
{
    std::vector<std::string_view> const arguments(argv + 1, argv + argc);
    auto options = welkinor::host::read_options(arguments);
    if (options.is_error()) {
        fmt::print(stderr, "welkinor_test_host: {}\n{}\n", options.error().text, welkinor::host::usage);
        return 2;
    }
    return welkinor::host::run(options.value());
}
