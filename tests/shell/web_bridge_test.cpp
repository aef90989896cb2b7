// The bridge, the scheme handler and the navigation guard with the real WebKitGTK view.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/dispatch.h"
#include "app/fake_application.h"
#include "shell/main_window.h"
#include "shell/page_calls.h"
#include "shell/window_channel.h"
#include "shell/window_messages.h"
#include "support/data_state_fixture.h"
#include "support/sqlite_write_lock.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "test_page.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

void pump()
{
    if (!g_main_context_iteration(nullptr, FALSE))
        g_usleep(1000);
}

bool wait_for(std::function<bool()> const& condition)
{
    return wait_until(condition, 30s, pump);
}

std::string title_of(WebKitWebView* view)
{
    char const* title = webkit_web_view_get_title(view);
    return title ? title : "";
}

void run_script(WebKitWebView* view, std::string const& script)
{
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The commands the page can reach in these tests.
class TestCommands {
public:
    bool invoke(Invocation invocation)
    {
        ++m_calls;
        if (invocation.command == "echo") {
            invocation.reply.succeed(std::get<json::Json>(invocation.payload));
            return true;
        }
        if (invocation.command == "fail") {
            invocation.reply.fail(failure_text);
            return true;
        }
        if (invocation.command == "later") {
            // Answered from another thread, as a command run on the runtime would be.
            m_threads.emplace_back([reply = invocation.reply] { reply.succeed(json::Json { { "from", "worker" } }); });
            return true;
        }
        return false;
    }
    int calls() const { return m_calls; }
    void join()
    {
        for (auto& thread : m_threads)
            thread.join();
        m_threads.clear();
    }

    static constexpr char const* failure_text = "The server said \"no\" <b>twice</b>: try again later.";

private:
    std::atomic<int> m_calls { 0 };
    std::vector<std::thread> m_threads;
};

class WebBridgeTest : public ::testing::Test {
protected:
    // One registered application for the whole binary: an id can be registered on the bus once.
    static void SetUpTestSuite()
    {
        gtk_init(nullptr, nullptr);
        s_application = gtk_application_new("com.bramblight.welkinor.bridgetest", G_APPLICATION_NON_UNIQUE);
        GError* error = nullptr;
        ASSERT_TRUE(g_application_register(G_APPLICATION(s_application), nullptr, &error));
    }
    static void TearDownTestSuite() { g_clear_object(&s_application); }

    WebBridgeTest()
        : m_opener([this](std::string const& uri) -> Result<void> {
            std::scoped_lock lock(m_opened_mutex);
            m_opened.push_back(uri);
            return {};
        })
    {
        m_window = std::make_unique<MainWindow>(m_application, m_context,
            [this](Invocation invocation) { return m_commands.invoke(std::move(invocation)); }, m_opener);
    }

    ~WebBridgeTest() override
    {
        m_commands.join();
        m_window.reset();
    }

    // Opens the window and waits until the page's module script ran.
    WebKitWebView* open_page()
    {
        m_window->show();
        auto* view = m_window->web_view();
        EXPECT_NE(view, nullptr);
        EXPECT_TRUE(wait_for([&] { return title_of(view) == "ready"; })) << "title: " << title_of(view);
        return view;
    }

    // Runs the page's call() and waits for its outcome in the title.
    std::string call(WebKitWebView* view, std::string const& command, std::string const& args_json)
    {
        run_script(view, "document.title = 'waiting'");
        EXPECT_TRUE(wait_for([&] { return title_of(view) == "waiting"; }));
        run_script(view, "call(" + json::dump(json::Json(command)) + ", " + args_json + ")");
        EXPECT_TRUE(wait_for([&] { return title_of(view) != "waiting"; }));
        return title_of(view);
    }

    std::vector<std::string> opened()
    {
        std::scoped_lock lock(m_opened_mutex);
        return m_opened;
    }

    AppContext m_context { testing::test_page_context() };
    TestCommands m_commands;
    std::mutex m_opened_mutex;
    std::vector<std::string> m_opened;
    LinkOpener m_opener;
    static inline GtkApplication* s_application { nullptr };
    GtkApplication* m_application { s_application };
    std::unique_ptr<MainWindow> m_window;
};

TEST_F(WebBridgeTest, PageIsServedFromTheAppSchemeUnderItsContentSecurityPolicy)
{
    auto* view = open_page();
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "welkinor://app/");
    // The module script under /assets/ ran; the inline script was refused by the policy header.
    run_script(view, "document.title = 'inline:' + typeof window.inlineRan");
    EXPECT_TRUE(wait_for([&] { return title_of(view).starts_with("inline:"); }));
    EXPECT_EQ(title_of(view), "inline:undefined");
}

TEST_F(WebBridgeTest, CallsReachTheCommandsAndRepliesComeBack)
{
    auto* view = open_page();
    struct Case {
        char const* command;
        char const* args;
        std::string outcome;
    };
    Case const cases[] = {
        { "echo", R"({"items": [7, "grüße \"quoted\" <b>"]})", R"(ok:{"items":[7,"grüße \"quoted\" <b>"]})" },
        { "later", "{}", R"(ok:{"from":"worker"})" },
        { "fail", "{}", std::string("err:") + TestCommands::failure_text },
        { "no_such_command", "{}", "err:Command no_such_command not found" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(call(view, test.command, test.args), test.outcome) << test.command;
    EXPECT_EQ(m_commands.calls(), 4);
}

TEST_F(WebBridgeTest, EventsReachThePageWithTheirPayload)
{
    auto* view = open_page();
    json::OrderedJson const payload { { "version", "0.2.0" }, { "current", "0.1.0" }, { "url", "https://x.invalid/'); alert(1); //" } };
    m_window->emit("update-available", payload);
    EXPECT_TRUE(wait_for([&] { return title_of(view).starts_with("event:"); }));
    EXPECT_EQ(title_of(view), "event:update-available:" + json::dump(payload));

    m_window->emit("mcp-ask", nullptr);
    EXPECT_TRUE(wait_for([&] { return title_of(view) == "event:mcp-ask:null"; })) << title_of(view);
}

TEST_F(WebBridgeTest, NavigationAwayIsRefusedAndWebLinksGoToTheBrowser)
{
    auto* view = open_page();
    struct Case {
        char const* script;
        char const* opened;
    };
    Case const cases[] = {
        { "location.href = 'https://elsewhere.invalid/page'", "https://elsewhere.invalid/page" },
        { "document.getElementById('away').click()", "https://elsewhere.invalid/blank" },
    };
    for (auto const& test : cases) {
        auto const before = opened().size();
        run_script(view, test.script);
        ASSERT_TRUE(wait_for([&] { return opened().size() > before; })) << test.script;
        EXPECT_EQ(opened().back(), test.opened);
    }
    // A window the page opens by itself is refused outright; no web view is ever made for it.
    run_script(view, "document.title = 'opened:' + window.open('http://elsewhere.invalid/window')");
    ASSERT_TRUE(wait_for([&] { return title_of(view).starts_with("opened:"); }));
    EXPECT_EQ(title_of(view), "opened:null");
    // The page's own link call goes to the opener too, which takes web links only.
    EXPECT_EQ(call(view, "open_link", R"({"url": "https://elsewhere.invalid/help"})"), "ok:null");
    EXPECT_EQ(opened().back(), "https://elsewhere.invalid/help");
    EXPECT_TRUE(call(view, "open_link", R"({"url": "file:///etc/passwd"})").starts_with("err:"));
    EXPECT_EQ(opened().size(), 3U);
    EXPECT_EQ(m_commands.calls(), 0);
    // Addresses that are not web links are refused without opening anything.
    run_script(view, "location.href = 'file:///etc/passwd'");
    run_script(view, "location.href = 'welkinor://other/index.html'");
    run_script(view, "document.title = 'after'");
    ASSERT_TRUE(wait_for([&] { return title_of(view) == "after"; }));
    EXPECT_EQ(opened().size(), 3U);
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "welkinor://app/");
    // Still the same page, and the bridge still answers.
    EXPECT_EQ(call(view, "echo", "[1]"), "ok:[1]");
}

// The page's alert, confirm and prompt open the program's own dialog, titled with its name and
// kept above the window; the page gets the person's answer.
TEST_F(WebBridgeTest, ScriptDialogsAreTitledWithTheProgramsNameAndAnswerThePage)
{
    auto* view = open_page();
    // The dialog that is not the main window, once it is on screen.
    auto const dialog = [&]() -> GtkWindow* {
        GtkWindow* found = nullptr;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next) {
            auto* window = GTK_WINDOW(item->data);
            if (window != m_window->window() && GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_mapped(GTK_WIDGET(window)))
                found = window;
        }
        g_list_free(toplevels);
        return found;
    };
    struct Case {
        char const* script;
        gint response;
        char const* answer;
    };
    Case const cases[] = {
        { "alert('Saved <b>twice</b>')", GTK_RESPONSE_OK, "undefined" },
        { "confirm('Saved <b>twice</b>')", GTK_RESPONSE_OK, "true" },
        { "confirm('Saved <b>twice</b>')", GTK_RESPONSE_CANCEL, "false" },
        { "prompt('Saved <b>twice</b>', 'draft')", GTK_RESPONSE_OK, "draft" },
        { "prompt('Saved <b>twice</b>', 'draft')", GTK_RESPONSE_CANCEL, "null" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.script);
        run_script(view, "document.title = 'waiting'");
        ASSERT_TRUE(wait_for([&] { return title_of(view) == "waiting"; }));
        run_script(view, std::string("setTimeout(() => { document.title = 'answer:' + String(") + test.script + "); })");
        ASSERT_TRUE(wait_for([&] { return dialog() != nullptr; }));
        auto* shown = dialog();
        EXPECT_STREQ(gtk_window_get_title(shown), "Welkinor");
        EXPECT_EQ(gtk_window_get_transient_for(shown), m_window->window());
        gchar* text = nullptr;
        g_object_get(shown, "text", &text, nullptr);
        EXPECT_STREQ(text, "Saved <b>twice</b>");
        g_free(text);
        gtk_dialog_response(GTK_DIALOG(shown), test.response);
        ASSERT_TRUE(wait_for([&] { return title_of(view).starts_with("answer:"); }));
        EXPECT_EQ(title_of(view), std::string("answer:") + test.answer);
        EXPECT_EQ(dialog(), nullptr);
    }
}

TEST_F(WebBridgeTest, ClosingTheWindowDestroysItAndShowBuildsAFreshOne)
{
    auto* view = open_page();
    run_script(view, "window.marker = 1");
    gtk_window_close(m_window->window());
    ASSERT_TRUE(wait_for([&] { return m_window->window() == nullptr; }));
    auto* fresh = open_page();
    run_script(fresh, "document.title = 'marker:' + typeof window.marker");
    EXPECT_TRUE(wait_for([&] { return title_of(fresh).starts_with("marker:"); }));
    EXPECT_EQ(title_of(fresh), "marker:undefined");
    int width = 0;
    int height = 0;
    gtk_window_get_size(m_window->window(), &width, &height);
    EXPECT_EQ(width, 1000);
    EXPECT_EQ(height, 700);
}

TEST_F(WebBridgeTest, ReplyAfterTheWindowClosedGoesNowhere)
{
    auto* view = open_page();
    std::optional<ReplyChannel> held;
    MainWindow window(m_application, m_context, [&](Invocation invocation) {
        held = invocation.reply;
        return true;
    }, m_opener);
    window.show();
    auto* holding_view = window.web_view();
    ASSERT_TRUE(wait_for([&] { return title_of(holding_view) == "ready"; }));
    run_script(holding_view, "call('hold', {})");
    ASSERT_TRUE(wait_for([&] { return held.has_value(); }));
    gtk_widget_destroy(GTK_WIDGET(window.window()));
    ASSERT_EQ(window.web_view(), nullptr);
    held->succeed(json::Json("late"));
    held.reset();
    // The main loop carries the late reply and the release of its references without harm.
    EXPECT_EQ(call(view, "echo", "\"alive\""), "ok:\"alive\"");
}

// The program's own dispatch behind the bridge: while another process holds the data file's write
// lock, a command that writes waits for it away from the main loop, and the window goes on
// answering the page.
TEST_F(WebBridgeTest, TheWindowAnswersWhileACommandWaitsForTheDatabase)
{
    testing::TempDir temp;
    testing::FakeApplication app;
    app.state().manage(testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk));
    MainWindow window(m_application, m_context,
        [&app](Invocation invocation) { return invoke_handler(app, std::move(invocation)); }, m_opener);
    window.show();
    auto* view = window.web_view();
    ASSERT_TRUE(wait_for([&] { return title_of(view) == "ready"; }));

    testing::SqliteWriteLock lock(temp / "welkinor.db");
    run_script(view,
        "window.write = window.webkit.messageHandlers.welkinor.postMessage({ cmd: 'wizard_set_done', args: { done: true } })"
        ".then((value) => 'ok:' + JSON.stringify(value), (error) => 'err:' + error.message);");
    // A read answers at once while the write waits for the lock (the reply's keys are in byte order).
    auto const info = call(view, "core_info", "{}");
    EXPECT_TRUE(info.starts_with("ok:{") && info.find(R"("version":")") != std::string::npos) << info;
    run_script(view, "Promise.race([window.write, Promise.resolve('pending')]).then((s) => { document.title = 'write:' + s; })");
    ASSERT_TRUE(wait_for([&] { return title_of(view).starts_with("write:"); }));
    EXPECT_EQ(title_of(view), "write:pending");

    lock.release();
    run_script(view, "window.write.then((s) => { document.title = 'written:' + s; })");
    ASSERT_TRUE(wait_for([&] { return title_of(view).starts_with("written:"); }));
    EXPECT_EQ(title_of(view), "written:ok:null");
}

// The window process's way to the core: the page's calls go over the channel, and one too large
// for it is refused in the window with its text while the core is told; the page goes on.
TEST_F(WebBridgeTest, ACallTooLargeForTheChannelFailsWithItsTextAndTheNextOneGoesThrough)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::vector<MessageToCore> at_core;
    auto core = WindowChannel::open(
        ends[1],
        [&](std::string_view body) {
            auto message = read_message_to_core(body);
            ASSERT_FALSE(message.is_error()) << message.error().text;
            at_core.push_back(std::move(message.value()));
        },
        [](std::string const&) { });
    PageCalls calls;
    std::vector<std::string> closed;
    auto window_end = WindowChannel::open(
        ends[0],
        [&](std::string_view body) {
            auto message = read_message_to_window(body);
            ASSERT_FALSE(message.is_error()) << message.error().text;
            calls.answer(std::get<PageReplyMessage>(std::move(message.value())));
        },
        [&](std::string const& why) { closed.push_back(why); });
    MainWindow window(m_application, m_context,
        PageCallHandler([&](std::string text, PageAnswer answer) { calls.send(*window_end, std::move(text), std::move(answer)); }),
        m_opener);
    window.show();
    auto* view = window.web_view();
    ASSERT_TRUE(wait_for([&] { return title_of(view) == "ready"; }));

    run_script(view, "call('invoices_csv_preview', { text: '\"x\";'.repeat(6 * 1024 * 1024) })");
    ASSERT_TRUE(wait_for([&] { return title_of(view).starts_with("err:"); })) << title_of(view);
    EXPECT_TRUE(title_of(view).starts_with("err:That is too much for the window to pass on at once (")) << title_of(view);
    ASSERT_TRUE(wait_for([&] { return at_core.size() == 1; }));
    ASSERT_TRUE(std::holds_alternative<CallRefusedMessage>(at_core[0]));
    EXPECT_GT(std::get<CallRefusedMessage>(at_core[0]).bytes, max_window_message);

    run_script(view, "call('core_info', {})");
    ASSERT_TRUE(wait_for([&] { return at_core.size() == 2; }));
    auto const& call = std::get<PageCallMessage>(at_core[1]);
    EXPECT_EQ(call.text, R"({"args":{},"cmd":"core_info"})");
    core->send(write_message(MessageToWindow { PageReplyMessage { call.id, ReplyKind::Success, R"({"version":"1"})" } }));
    EXPECT_TRUE(wait_for([&] { return title_of(view) == R"(ok:{"version":"1"})"; })) << title_of(view);
    EXPECT_TRUE(closed.empty());
    EXPECT_TRUE(window_end->is_open());
}

// A page that is not ours gets nothing from the core, even with the bridge installed.
TEST_F(WebBridgeTest, MessagesFromAnotherAddressAreIgnored)
{
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_ref_sink(view);
    install_bridge(view, [this](Invocation invocation) { return m_commands.invoke(std::move(invocation)); }, m_opener);
    webkit_web_view_load_html(view, R"(<!doctype html><title>loading</title><script>
        window.webkit.messageHandlers.welkinor.postMessage({ cmd: 'echo', args: {} }).then(
          (value) => { document.title = 'settled:' + typeof value; }, () => { document.title = 'settled:refused'; });
        </script>)", "https://elsewhere.invalid/");
    EXPECT_TRUE(wait_for([&] { return title_of(view).starts_with("settled:"); })) << title_of(view);
    // WebKit settles an unhandled call without a value; the command never ran.
    EXPECT_NE(title_of(view), "settled:object");
    EXPECT_EQ(m_commands.calls(), 0);
    g_object_unref(view);
    g_object_unref(content);
    g_object_unref(context);
}

}
}
