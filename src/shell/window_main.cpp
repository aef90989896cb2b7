// The welkinor-window program: the main window of a running Welkinor, started by its core with
// the private channel as a file descriptor. It holds the GTK window and the web view; every page
// call goes to the core and every reply and event comes back from it. It ends when the core
// closes the channel (after the window was closed, at quit, or when the core is gone). Started by
// the launcher instead (with --show-when-asked), before the core has decided whether it is the
// running instance, it loads its page at once but shows its window only when the core asks: a
// second launch's window ends unseen.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <gtk/gtk.h>

#include "core/overloaded.h"
#include "core/standard_error.h"
#include "platform/link_opener.h"
#include "shell/context_thread.h"
#include "shell/launch_token.h"
#include "shell/main_window.h"
#include "shell/page_calls.h"
#include "shell/program_paths.h"
#include "shell/started_window.h"
#include "shell/window_channel.h"

namespace welkinor {

namespace {

// The web view draws with the processor (MainWindow turns hardware acceleration off), so WebKit's
// GPU buffer renderer only adds work before the first paint: setting up GL buffer sharing in this
// process and the web process took about 240 ms of a start here. WebKit reads the variable in
// this process before the first web view; a program opened from the page does not inherit it.
constexpr char const* gpu_renderer_variable = "WEBKIT_DISABLE_DMABUF_RENDERER";
constexpr std::array<char const*, 1> window_only_variables { gpu_renderer_variable };

enum class FirstShow {
    AtStart,
    WhenAsked,
};

struct WindowOptions {
    int channel_fd;
    FirstShow first_show;
};

struct Window {
    GtkApplication* application;
    std::unique_ptr<MainWindow> main;
    std::shared_ptr<WindowChannel> channel;
    PageCalls calls;
    std::uint64_t presents_seen { 0 };
    // The token this process was started with, used up by the first show.
    std::string start_token;
    FirstShow first_show;
};

void on_message(Window& window, std::string_view body)
{
    auto message = read_message_to_window(body);
    if (message.is_error()) {
        print_to_standard_error("welkinor-window: the core sent what cannot be read: {}\n", message.error().text);
        g_application_quit(G_APPLICATION(window.application));
        return;
    }
    std::visit(Overloaded {
                   [&](PageReplyMessage& reply) { window.calls.answer(std::move(reply)); },
                   [&](PageEventMessage& event) { window.main->emit_text(event.name, event.payload); },
                   [&](PresentMessage& present) {
                       ++window.presents_seen;
                       window.main->show(present.startup_token);
                       window.channel->send(write_message(MessageToCore { WindowShownMessage { window.presents_seen } }));
                   },
               },
        message.value());
}

std::optional<WindowOptions> window_options(int argc, char** argv)
{
    if ((argc != 3 && argc != 4) || std::string_view(argv[1]) != channel_fd_option)
        return std::nullopt;
    char* end = nullptr;
    long const fd = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || fd < 3 || fd > 1024)
        return std::nullopt;
    if (argc == 4 && std::string_view(argv[3]) != show_when_asked_option)
        return std::nullopt;
    return WindowOptions { static_cast<int>(fd), argc == 4 ? FirstShow::WhenAsked : FirstShow::AtStart };
}

}

int run_window(int argc, char** argv)
{
    // First: a note on a command line not understood may go to a terminal that is gone.
    ignore_broken_pipes();
    auto const options = window_options(argc, argv);
    if (!options) {
        print_to_standard_error("welkinor-window shows the window of a running Welkinor and is started by it; "
                                "run welkinor instead.\n");
        return 2;
    }
    // First, while this process has no other thread that could read the environment.
    g_setenv(gpu_renderer_variable, "1", TRUE);
    auto context = make_context_on_thread(embedded_app_context);
    if (context.is_error()) {
        print_to_standard_error("welkinor-window: {}\n", context.error().text);
        return EXIT_FAILURE;
    }

    // Taken before GTK starts, which would otherwise take the X11 one for itself: the first show
    // uses it, whichever display it runs on. A window that shows when asked is given the token
    // with the request, by the core that decided this launch is the instance.
    auto start_token = take_launch_token_from_environment();
    if (options->first_show == FirstShow::WhenAsked)
        start_token.clear();
    // The window's X11 class (both its parts) and its Wayland application id are the launcher's
    // name, so docks match the window to the launcher, its icon and its actions.
    g_set_prgname(WELKINOR_APP_ID);
    // No id: the single-instance guard belongs to the core; this process is one window.
    GtkApplication* application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    LinkOpener const opener([](std::string const& uri) { return launch_default_handler_withholding(uri, window_only_variables); });
    Window window { application, nullptr, nullptr, {}, 0, std::move(start_token), options->first_show };

    window.channel = WindowChannel::open(
        options->channel_fd, [&](std::string_view body) { on_message(window, body); },
        [&](std::string const&) { g_application_quit(G_APPLICATION(application)); });
    window.main = std::make_unique<MainWindow>(application, context.value(),
        [&](std::string text, PageAnswer answer) {
            window.calls.send(*window.channel, std::move(text), std::move(answer));
        },
        opener);
    window.main->on_closed([&] {
        window.channel->send(write_message(MessageToCore { WindowClosedMessage { window.presents_seen } }));
    });

    // GTK sets the class from the program name, capitalised, as it starts: set it once it has.
    g_signal_connect_after(application, "startup", G_CALLBACK(+[](GApplication*, gpointer) {
        gdk_set_program_class(WELKINOR_APP_ID);
        gtk_window_set_default_icon_name(WELKINOR_APP_ID);
    }),
        nullptr);
    // The process lives while the channel does, with or without a window on screen.
    g_application_hold(G_APPLICATION(application));
    g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
        auto& shown = *static_cast<Window*>(data);
        if (shown.first_show == FirstShow::AtStart) {
            shown.main->show(std::exchange(shown.start_token, {}));
            return;
        }
        // A core that let this window go while it started (a second launch) has closed the
        // channel already: the page's web processes are not even started then.
        if (shown.channel->peer_closed()) {
            g_application_quit(G_APPLICATION(shown.application));
            return;
        }
        shown.main->load();
    }),
        &window);
    char* only_program[] = { argv[0], nullptr };
    int const code = g_application_run(G_APPLICATION(application), 1, only_program);
    window.main.reset();
    window.channel.reset();
    g_object_unref(application);
    return code;
}

}

int main(int argc, char** argv)
{
    return welkinor::run_window(argc, argv);
}
