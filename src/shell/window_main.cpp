// The welkinor-window program: the main window of a running Welkinor, started by its core with
// the private channel as a file descriptor. It holds the GTK window and the web view; every page
// call goes to the core and every reply and event comes back from it. It ends when the core
// closes the channel (after the window was closed, at quit, or when the core is gone).

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "core/overloaded.h"
#include "platform/link_opener.h"
#include "shell/context_thread.h"
#include "shell/launch_token.h"
#include "shell/main_window.h"
#include "shell/window_channel.h"

namespace welkinor {

namespace {

// The page's calls waiting for the core, by number.
class PendingCalls {
public:
    std::uint64_t add(PageAnswer answer)
    {
        auto const id = ++m_last;
        m_answers.emplace(id, std::move(answer));
        return id;
    }
    // The answer waiting under `id`, taken out; none when there is no such call.
    PageAnswer take(std::uint64_t id)
    {
        auto found = m_answers.find(id);
        if (found == m_answers.end())
            return {};
        auto answer = std::move(found->second);
        m_answers.erase(found);
        return answer;
    }

private:
    std::uint64_t m_last { 0 };
    std::map<std::uint64_t, PageAnswer> m_answers;
};

struct Window {
    GtkApplication* application;
    std::unique_ptr<MainWindow> main;
    std::shared_ptr<WindowChannel> channel;
    PendingCalls pending;
    std::uint64_t presents_seen { 0 };
    // The token this process was started with, used up by the first show.
    std::string start_token;
};

void on_message(Window& window, std::string_view body)
{
    auto message = read_message_to_window(body);
    if (message.is_error()) {
        fmt::print(stderr, "welkinor-window: the core sent what cannot be read: {}\n", message.error().text);
        g_application_quit(G_APPLICATION(window.application));
        return;
    }
    std::visit(Overloaded {
                   [&](PageReplyMessage& reply) {
                       if (auto answer = window.pending.take(reply.id))
                           answer(reply.kind, std::move(reply.text));
                   },
                   [&](PageEventMessage& event) { window.main->emit_text(event.name, event.payload); },
                   [&](PresentMessage& present) {
                       ++window.presents_seen;
                       window.main->show(present.startup_token);
                       window.channel->send(write_message(MessageToCore { WindowShownMessage { window.presents_seen } }));
                   },
               },
        message.value());
}

std::optional<int> channel_fd(int argc, char** argv)
{
    if (argc != 3 || std::string_view(argv[1]) != "--channel-fd")
        return std::nullopt;
    char* end = nullptr;
    long const fd = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || fd < 3 || fd > 1024)
        return std::nullopt;
    return static_cast<int>(fd);
}

}

int run_window(int argc, char** argv)
{
    auto const fd = channel_fd(argc, argv);
    if (!fd) {
        fmt::print(stderr, "welkinor-window shows the window of a running Welkinor and is started by it; "
                           "run welkinor instead.\n");
        return 2;
    }
    auto context = make_context_on_thread(embedded_app_context);
    if (context.is_error()) {
        fmt::print(stderr, "welkinor-window: {}\n", context.error().text);
        return EXIT_FAILURE;
    }

    // Taken before GTK starts, which would otherwise take the X11 one for itself: the first show
    // uses it, whichever display it runs on.
    auto start_token = take_launch_token_from_environment();
    // The window's X11 class (both its parts) and its Wayland application id are the launcher's
    // name, so docks match the window to the launcher, its icon and its actions.
    g_set_prgname(WELKINOR_APP_ID);
    // No id: the single-instance guard belongs to the core; this process is one window.
    GtkApplication* application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    LinkOpener const opener(launch_default_handler);
    Window window { application, nullptr, nullptr, {}, 0, std::move(start_token) };

    window.channel = WindowChannel::open(
        *fd, [&](std::string_view body) { on_message(window, body); },
        [&](std::string const&) { g_application_quit(G_APPLICATION(application)); });
    window.main = std::make_unique<MainWindow>(application, context.value(),
        [&](std::string text, PageAnswer answer) {
            auto const id = window.pending.add(std::move(answer));
            window.channel->send(write_message(MessageToCore { PageCallMessage { id, std::move(text) } }));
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
        shown.main->show(std::exchange(shown.start_token, {}));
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
