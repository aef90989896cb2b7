#include "shell/run.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/standard_error.h"
#include "mail/mime_library.h"
#include "platform/folder_lock.h"
#include "platform/folders.h"
#include "platform/system.h"
#include "shell/launch_application.h"
#include "shell/launch_token.h"
#include "shell/main_loop.h"
#include "shell/quit_signals.h"
#include "shell/started_window.h"

namespace welkinor {

namespace {

// The exit code of a command line that was not understood, as command-line tools use it.
constexpr int exit_usage = 2;

struct Launch {
    LaunchOptions options;
    ShellHooks& hooks;
    DesktopApplication* application { nullptr };
    bool set_up { false };
};

// The first activation is the start of this instance: run the setup step. Every later one is a
// second launch (the single-instance guard forwards it here) and only brings the window forward.
void on_activate(GApplication*, gpointer data)
{
    auto& launch = *static_cast<Launch*>(data);
    if (launch.set_up) {
        launch.application->present_window(current_launch_token(launch.application->g_application()));
        return;
    }
    launch.set_up = true;
    auto result = launch.hooks.setup(*launch.application, launch.options);
    if (result.is_error()) {
        print_to_standard_error("Welkinor failed to start: {}\n", result.error().text);
        launch.application->exit(EXIT_FAILURE);
    }
}

// The launcher's Quit: reach the running instance through the single-instance guard and trigger
// its "quit" action, the one the tray menu triggers. With no instance running there is nothing to do.
int quit_running_instance(std::string const& id)
{
    // Without a session bus GApplication registers as a lone instance and would answer "not
    // running" although one may run: a session that cannot be reached is said as such.
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) {
        print_to_standard_error(
            "welkinor: cannot reach the desktop session's bus, so Welkinor cannot be asked to quit: {}\n", error->message);
        g_clear_error(&error);
        return EXIT_FAILURE;
    }
    g_object_unref(session);
    GApplication* application = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    int code = EXIT_SUCCESS;
    if (!g_application_register(application, nullptr, &error)) {
        print_to_standard_error("welkinor: cannot reach a running Welkinor: {}\n", error->message);
        g_clear_error(&error);
        code = EXIT_FAILURE;
    } else if (!g_application_get_is_remote(application)) {
        print_to_standard_error("welkinor: Welkinor is not running.\n");
    } else {
        g_action_group_activate_action(G_ACTION_GROUP(application), "quit", nullptr);
        // The call is sent without waiting for a reply: make sure it has left before this process ends.
        if (auto* connection = g_application_get_dbus_connection(application))
            g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    }
    g_object_unref(application);
    return code;
}

// The lock of the folder the setup step uses. None when another process holds it.
Result<std::optional<FolderLock>> lock_data_folder()
{
    return lock_folder(TRY(data_folder_location(application_id())));
}

GApplication* new_g_application(std::string const& id, LaunchOptions const& options)
{
    // A smoke run installs no guard: it may run beside a normal instance.
    auto const flags = options.is_smoke_run() ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    return new_launch_application(id, flags, options.launch_token);
}

}

int run_app(int argc, char** argv, ShellHooks hooks)
{
    // First: the core's notes go to wherever it was started from, which may be gone already.
    ignore_broken_pipes();
    std::vector<std::string> arguments(argv, argv + argc);
    // Let go of (by leaving this function) unless this turns out to be the instance that shows it;
    // a start that fails ends it and waits for it.
    auto started_window = take_started_window();
    Launch launch { parse_command_line(arguments), hooks };
    launch.options.launch_token = take_launch_token_from_environment();
    auto const program = arguments.empty() ? std::string("welkinor") : arguments.front();
    if (!launch.options.unknown_arguments.empty()) {
        print_to_standard_error(
            "welkinor: unknown option '{}'\n\n{}", launch.options.unknown_arguments.front(), help_text(program));
        return exit_usage;
    }
    // The texts need no display, no bus and no data: print them and end before any of it starts.
    switch (launch.options.action) {
    case LaunchAction::PrintHelp:
        fmt::print("{}", help_text(program));
        return EXIT_SUCCESS;
    case LaunchAction::PrintVersion:
        fmt::print("Welkinor {}\n", hooks.version);
        return EXIT_SUCCESS;
    case LaunchAction::QuitRunning:
        return quit_running_instance(hooks.application_id);
    case LaunchAction::Run:
        break;
    }
    // First what decides whether this is the instance at all: the single-instance guard.
    GApplication* g_application = new_g_application(hooks.application_id, launch.options);
    GError* error = nullptr;
    if (!g_application_register(g_application, nullptr, &error)) {
        // Without a session bus there is no single-instance guard; run as a lone instance.
        print_to_standard_error("welkinor: running without the single-instance guard: {}\n", error->message);
        g_clear_error(&error);
        g_object_unref(g_application);
        g_application = new_launch_application(hooks.application_id, G_APPLICATION_NON_UNIQUE, launch.options.launch_token);
        if (!g_application_register(g_application, nullptr, &error)) {
            print_to_standard_error("Welkinor failed to start: {}\n", error->message);
            g_clear_error(&error);
            if (started_window)
                end_started_window(std::move(*started_window));
            return EXIT_FAILURE;
        }
    }
    if (g_application_get_is_remote(g_application)) {
        // A second launch: g_application_run activates the running instance, which shows its
        // window, and returns; this process then ends. The launcher's window goes at once, unseen.
        started_window.reset();
        char* only_program[] = { argv[0], nullptr };
        return g_application_run(g_application, 1, only_program);
    }
    // Then the data folder's lock, held until the process ends: after the guard, so that a second
    // launch on the same bus hands over to the running instance instead of being turned away.
    // A smoke run works in a folder of its own and, as with the guard, may run beside an instance.
    std::optional<FolderLock> folder_lock;
    if (!launch.options.is_smoke_run()) {
        auto locked = lock_data_folder();
        if (locked.is_error()) {
            // The start goes on: a folder that cannot be used shows as the start-up error.
            print_to_standard_error("welkinor: {}\n", locked.error().text);
        } else if (!locked.value()) {
            print_to_standard_error("welkinor: Welkinor is already running with this data folder.\n");
            if (started_window)
                end_started_window(std::move(*started_window));
            return EXIT_FAILURE;
        } else {
            folder_lock = std::move(locked.value());
        }
    }

    // The instance: its window shows now, before anything else of the core, so that the window
    // and its web engine start while the core sets itself up. The launcher has usually started
    // it already. Page calls wait in the channel until the main loop runs, after the setup step.
    // A smoke run opens it at its end.
    auto window = std::make_unique<WindowProcess>(hooks.window_program);
    if (launch.options.shows_window_at_start()) {
        if (started_window) {
            window->take_over(std::move(*started_window), launch.options.launch_token);
        } else if (auto started = window->open_or_present(launch.options.launch_token); started.is_error()) {
            print_to_standard_error("welkinor: {}\n", started.error().text);
        }
    }
    started_window.reset();

    // GMime and libxml2 set up their global tables once, before any other thread exists.
    ensure_mime_library();
    Runtime runtime;
    runtime.set_main_loop_poster(post_to_main_loop);
    auto application = std::make_unique<DesktopApplication>(g_application, runtime, hooks.version, hooks.dispatch,
        LinkOpener(hooks.launch_link), std::move(window));
    launch.application = application.get();

    // Closing the last window must not end the program: it lives on in the tray.
    g_application_hold(g_application);
    g_signal_connect(g_application, "activate", G_CALLBACK(on_activate), &launch);
    quit_on_signals(*application);
    char* only_program[] = { argv[0], nullptr };
    int const loop_code = g_application_run(g_application, 1, only_program);
    int const code = application->exit_code().value_or(loop_code);

    application->close_window();
    if (hooks.on_exit)
        hooks.on_exit(*application);
    // Background work may be busy for minutes (an HTTP transfer); the exit does not wait for it.
    runtime.shutdown(std::chrono::milliseconds(0));
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}
