// The tray icon on a real session bus, as a panel sees it: the item's properties, the dbusmenu
// layout and events, Activate, and the registration with a watcher that comes and goes.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/keyring_session.h"
#include "tray/tray_icon.h"
#include "tray/tray_peers.h"

namespace welkinor {
namespace {

using testing::BusPeer;
using testing::CallError;
using testing::CountingApplication;
using testing::pump_until;
using testing::TestWatcher;
using testing::WatcherAnswers;
using testing::WatcherOptions;

::testing::Environment* const bus_environment
    = ::testing::AddGlobalTestEnvironment(new testing::KeyringSessionEnvironment(testing::KeyringDaemon::Absent));

// The item and menu objects the icon exports; the item's Menu property is expected to name
// menu_path.
constexpr char const* item_path = "/StatusNotifierItem";
constexpr char const* item_interface = "org.kde.StatusNotifierItem";
constexpr char const* menu_path = "/MenuBar";
constexpr char const* menu_interface = "com.canonical.dbusmenu";
// Passed to start_tray as the icon name; the IconName property is expected to give it back
// unchanged.
constexpr char const* icon_name = "com.bramblight.welkinor";

// Short waits before registering again, so that the tests do not wait a second for each.
constexpr welkinor::TrayTimings quick_retries { std::chrono::milliseconds(20), std::chrono::milliseconds(80) };

// start_tray reports failure as an error value, and a member initializer cannot assert, so a
// failed start becomes an exception with the error's text. It uses quick_retries so watcher tests
// do not wait long between registrations.
TrayIcon started(GApplication* application)
{
    auto icon = start_tray(application, icon_name, quick_retries);
    if (icon.is_error())
        throw std::runtime_error(icon.error().text);
    return icon.release_value();
}

// With type annotations off, values print as plain literals such as 'Active', 3 or [], which is
// the form every expected string in these tests is written in.
std::string printed(GVariant* value)
{
    char* text = g_variant_print(value, FALSE);
    std::string result = text;
    g_free(text);
    return result;
}

// One node of a dbusmenu layout; its properties are kept as printed text, so a comparison checks
// the keys, their values and their order at once.
struct MenuNode {
    gint32 id;
    std::string properties;
    std::vector<MenuNode> children;
};

// Unpacks a (ia{sv}av) layout depth first; each child arrives wrapped in a variant and is
// unwrapped before recursing.
MenuNode menu_node(GVariant* layout)
{
    MenuNode node;
    GVariant* properties = nullptr;
    GVariantIter* children = nullptr;
    // "@a{sv}" hands back a new reference and "av" a new iterator; both are freed below.
    g_variant_get(layout, "(i@a{sv}av)", &node.id, &properties, &children);
    node.properties = printed(properties);
    g_variant_unref(properties);
    // g_variant_iter_next_value returns null after the last child, which ends the loop; each child
    // it returns is a reference of its own.
    while (GVariant* child = g_variant_iter_next_value(children)) {
        GVariant* inner = g_variant_get_variant(child);
        node.children.push_back(menu_node(inner));
        g_variant_unref(inner);
        g_variant_unref(child);
    }
    g_variant_iter_free(children);
    return node;
}

// Each test gets a registered application, an icon started on it and a separate panel connection
// that calls the icon as a panel would.
class TrayIconTest : public ::testing::Test {
protected:
    // Properties.Get answers (v); the inner value is unwrapped and handed to the caller, who must
    // unref it.
    GVariant* property(char const* path, char const* interface, char const* name)
    {
        GVariant* reply = panel.call_ok(icon.bus_name(), path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", interface, name));
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }

    std::string printed_property(char const* path, char const* interface, char const* name)
    {
        GVariant* value = property(path, interface, name);
        std::string text = printed(value);
        g_variant_unref(value);
        return text;
    }

    // GetLayout's revision and tree.
    std::pair<guint32, MenuNode> get_layout(gint32 parent, gint32 depth, std::vector<char const*> names = {})
    {
        // An empty name list asks for every property; a list such as {"label"} limits each node to
        // those names, as LayoutFollowsParentDepthAndPropertyNames shows.
        GVariantBuilder wanted;
        g_variant_builder_init(&wanted, G_VARIANT_TYPE_STRING_ARRAY);
        for (char const* name : names)
            g_variant_builder_add(&wanted, "s", name);
        // `parent` chooses the subtree's root id and `depth` how far down it goes: -1 gives the
        // whole tree, 0 only the root.
        GVariant* reply = panel.call_ok(icon.bus_name(), menu_path, menu_interface, "GetLayout",
            g_variant_new("(iias)", parent, depth, &wanted));
        guint32 revision = 0;
        GVariant* layout = nullptr;
        // The reply is the layout revision followed by the root node.
        g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
        MenuNode node = menu_node(layout);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return { revision, std::move(node) };
    }

    // An Event call with an int32 0 payload and a zero timestamp; the outcome is returned
    // unchecked so a test can expect either a reply or an error.
    testing::CallOutcome menu_event(gint32 id, char const* event)
    {
        return panel.call(icon.bus_name(), menu_path, menu_interface, "Event",
            g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u));
    }

    // For calls that must succeed; the whole reply is compared as printed text.
    std::string menu_call(char const* method, GVariant* arguments)
    {
        GVariant* reply = panel.call_ok(icon.bus_name(), menu_path, menu_interface, method, arguments);
        std::string text = printed(reply);
        g_variant_unref(reply);
        return text;
    }

    // Declared before icon because icon's initializer uses application.get(); members are built in
    // declaration order.
    CountingApplication application;
    TrayIcon icon { started(application.get()) };
    BusPeer panel;
};

TEST_F(TrayIconTest, ItemDescribesTheIconAsThePanelReadsIt)
{
    struct Case {
        char const* property;
        char const* printed;
    };
    // ToolTip prints as (icon name, pixmaps, title, text), so the title appears in the third
    // place.
    Case const cases[] = {
        { "Id", "'welkinor'" },
        { "Title", "'Welkinor'" },
        { "Category", "'ApplicationStatus'" },
        { "Status", "'Active'" },
        { "IconName", "'com.bramblight.welkinor'" },
        { "ToolTip", "('', [], 'Welkinor', '')" },
        { "Menu", "'/MenuBar'" },
        { "ItemIsMenu", "false" },
        { "IconPixmap", "[]" },
        { "AttentionIconName", "''" },
    };
    for (auto const& check : cases) {
        // Names the property in any failure message, since every case runs through the same line.
        SCOPED_TRACE(check.property);
        EXPECT_EQ(printed_property(item_path, item_interface, check.property), check.printed);
    }
}

// Every property a host reads, with its type: those of the StatusNotifierItem protocol and the
// ones hosts built for application indicators read beside them. A host that misses one may drop
// the item after taking it.
TEST_F(TrayIconTest, ItemServesEveryPropertyAndSignalAHostReads)
{
    // GetAll returns every property in one dictionary, so a property that Get can answer but
    // GetAll leaves out would still be caught here.
    GVariant* reply = panel.call_ok(icon.bus_name(), item_path, "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", item_interface));
    GVariant* all = nullptr;
    g_variant_get(reply, "(@a{sv})", &all);
    g_variant_unref(reply);
    struct Case {
        char const* property;
        char const* type;
    };
    Case const properties[] = {
        { "Category", "s" }, { "Id", "s" }, { "Title", "s" }, { "Status", "s" }, { "WindowId", "i" },
        { "IconThemePath", "s" }, { "Menu", "o" }, { "ItemIsMenu", "b" }, { "IconName", "s" },
        { "IconPixmap", "a(iiay)" }, { "OverlayIconName", "s" }, { "OverlayIconPixmap", "a(iiay)" },
        { "AttentionIconName", "s" }, { "AttentionIconPixmap", "a(iiay)" }, { "AttentionMovieName", "s" },
        { "ToolTip", "(sa(iiay)ss)" }, { "XAyatanaLabel", "s" }, { "XAyatanaLabelGuide", "s" },
        { "XAyatanaOrderingIndex", "u" },
    };
    for (auto const& expected : properties) {
        SCOPED_TRACE(expected.property);
        // A null expected type matches a value of any type, so a wrong type fails on the type
        // comparison below instead of looking like a missing property.
        GVariant* value = g_variant_lookup_value(all, expected.property, nullptr);
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(g_variant_get_type_string(value), expected.type);
        g_variant_unref(value);
    }
    g_variant_unref(all);

    // Signals and methods are not properties, so they are checked in the interface the icon
    // describes through introspection.
    GVariant* introspection = panel.call_ok(icon.bus_name(), item_path, "org.freedesktop.DBus.Introspectable", "Introspect",
        nullptr);
    char const* xml = nullptr;
    // "&s" borrows the XML from the reply, which is therefore released only after the node info
    // made from it.
    g_variant_get(introspection, "(&s)", &xml);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    ASSERT_NE(node, nullptr);
    GDBusInterfaceInfo* item = g_dbus_node_info_lookup_interface(node, item_interface);
    ASSERT_NE(item, nullptr);
    for (char const* signal : { "NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip", "NewStatus",
             "NewIconThemePath", "NewMenu", "XAyatanaNewLabel" })
        EXPECT_NE(g_dbus_interface_info_lookup_signal(item, signal), nullptr) << signal;
    for (char const* method : { "Activate", "SecondaryActivate", "ContextMenu", "Scroll", "ProvideXdgActivationToken" })
        EXPECT_NE(g_dbus_interface_info_lookup_method(item, method), nullptr) << method;
    g_dbus_node_info_unref(node);
    g_variant_unref(introspection);
}

TEST_F(TrayIconTest, MenuObjectHasTheProtocolProperties)
{
    struct Case {
        char const* property;
        char const* printed;
    };
    Case const cases[] = {
        { "Version", "3" },
        { "TextDirection", "'ltr'" },
        { "Status", "'normal'" },
        { "IconThemePath", "[]" },
    };
    for (auto const& check : cases) {
        SCOPED_TRACE(check.property);
        EXPECT_EQ(printed_property(menu_path, menu_interface, check.property), check.printed);
    }
}

// Depth -1 returns the whole tree: a root with id 0 that shows its children as a submenu, then
// Open as id 1 and Quit as id 2, neither with children of its own.
TEST_F(TrayIconTest, LayoutHoldsOpenThenQuit)
{
    auto const [revision, root] = get_layout(0, -1);
    // The revision is only required to be above zero; no exact value is expected.
    EXPECT_GT(revision, 0u);
    EXPECT_EQ(root.id, 0);
    EXPECT_EQ(root.properties, "{'children-display': <'submenu'>}");
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[0].id, 1);
    EXPECT_EQ(root.children[0].properties, "{'label': <'Open Welkinor'>, 'enabled': <true>, 'visible': <true>}");
    EXPECT_EQ(root.children[1].id, 2);
    EXPECT_EQ(root.children[1].properties, "{'label': <'Quit Welkinor'>, 'enabled': <true>, 'visible': <true>}");
    EXPECT_TRUE(root.children[0].children.empty());
    EXPECT_TRUE(root.children[1].children.empty());
}

// Depth 0 cuts off all children; parent 2 returns the subtree rooted at Quit; the name filter
// {"label"} leaves the root an empty dictionary, because the root has no label.
TEST_F(TrayIconTest, LayoutFollowsParentDepthAndPropertyNames)
{
    auto const [unused, shallow] = get_layout(0, 0);
    EXPECT_EQ(shallow.id, 0);
    EXPECT_TRUE(shallow.children.empty());

    auto const [also_unused, quit] = get_layout(2, -1);
    EXPECT_EQ(quit.id, 2);
    EXPECT_EQ(quit.properties, "{'label': <'Quit Welkinor'>, 'enabled': <true>, 'visible': <true>}");

    auto const [revision, labels_only] = get_layout(0, 1, { "label" });
    EXPECT_EQ(labels_only.properties, "{}");
    ASSERT_EQ(labels_only.children.size(), 2u);
    EXPECT_EQ(labels_only.children[0].properties, "{'label': <'Open Welkinor'>}");
    EXPECT_EQ(labels_only.children[1].properties, "{'label': <'Quit Welkinor'>}");
}

TEST_F(TrayIconTest, ClickingAnItemTriggersItsActionOnce)
{
    struct Case {
        gint32 id;
        char const* action;
    };
    // Both clicks share one fixture, so counts add up across cases; `before` lets each case check
    // that its click added exactly one activation in total.
    for (auto const& click : { Case { 1, "open" }, Case { 2, "quit" } }) {
        SCOPED_TRACE(click.action);
        int const before = application.total_activations();
        // Id 1 runs "open" and id 2 runs "quit"; the counts must show that exact action once and
        // no other.
        auto outcome = menu_event(click.id, "clicked");
        ASSERT_TRUE(std::holds_alternative<GVariant*>(outcome));
        g_variant_unref(std::get<GVariant*>(outcome));
        EXPECT_EQ(application.activations(click.action), 1);
        EXPECT_EQ(application.total_activations(), before + 1);
    }
}

TEST_F(TrayIconTest, EventsThatAreNoClickOnAnItemTriggerNothing)
{
    struct Case {
        gint32 id;
        char const* event;
    };
    // Non-click events on items, and every event aimed at the root (id 0), get a normal reply but
    // must run no action.
    Case const cases[] = { { 1, "hovered" }, { 2, "opened" }, { 0, "opened" }, { 0, "closed" }, { 0, "clicked" } };
    for (auto const& event : cases) {
        SCOPED_TRACE(event.event);
        auto outcome = menu_event(event.id, event.event);
        ASSERT_TRUE(std::holds_alternative<GVariant*>(outcome));
        g_variant_unref(std::get<GVariant*>(outcome));
    }
    EXPECT_EQ(application.total_activations(), 0);
}

TEST_F(TrayIconTest, CallsNamingAnUnknownItemAreRefused)
{
    struct Case {
        char const* method;
        GVariant* arguments;
    };
    // The layout only holds ids 0, 1 and 2, so 7 and -1 are unknown items; the last case names a
    // known item with an unknown property.
    Case const cases[] = {
        { "GetLayout", g_variant_new("(ii@as)", 7, -1, g_variant_new_strv(nullptr, 0)) },
        { "Event", g_variant_new("(isvu)", 7, "clicked", g_variant_new_int32(0), 0u) },
        { "Event", g_variant_new("(isvu)", -1, "clicked", g_variant_new_int32(0), 0u) },
        { "AboutToShow", g_variant_new("(i)", 7) },
        { "GetProperty", g_variant_new("(is)", 7, "label") },
        { "GetProperty", g_variant_new("(is)", 1, "no-such-property") },
    };
    for (auto const& call : cases) {
        SCOPED_TRACE(call.method);
        auto outcome = panel.call(icon.bus_name(), menu_path, menu_interface, call.method, call.arguments);
        ASSERT_TRUE(std::holds_alternative<CallError>(outcome));
        EXPECT_EQ(std::get<CallError>(outcome).name, "org.freedesktop.DBus.Error.InvalidArgs");
    }
    EXPECT_EQ(application.total_activations(), 0);
}

TEST_F(TrayIconTest, EventGroupTriggersKnownItemsAndNamesUnknownOnes)
{
    // Four events: 1 clicked runs open, 9 is unknown, 2 clicked runs quit, and 1 hovered runs
    // nothing.
    GVariant* mixed = g_variant_new_parsed("([(1, 'clicked', <0>, uint32 0), (9, 'clicked', <0>, uint32 0), "
                                           "(2, 'clicked', <0>, uint32 0), (1, 'hovered', <0>, uint32 0)],)");
    // The reply lists only the unknown ids, here [9], while the known events still take effect.
    EXPECT_EQ(menu_call("EventGroup", mixed), "([9],)");
    EXPECT_EQ(application.activations("open"), 1);
    EXPECT_EQ(application.activations("quit"), 1);

    // When every id in the group is unknown the call fails as a whole, and the total stays at the
    // 2 from the first group.
    GVariant* all_unknown = g_variant_new_parsed("([(8, 'clicked', <0>, uint32 0), (9, 'clicked', <0>, uint32 0)],)");
    auto outcome = panel.call(icon.bus_name(), menu_path, menu_interface, "EventGroup", all_unknown);
    ASSERT_TRUE(std::holds_alternative<CallError>(outcome));
    EXPECT_EQ(application.total_activations(), 2);
}

TEST_F(TrayIconTest, GroupPropertiesPropertyAndAboutToShowAnswerForKnownItems)
{
    // Unknown id 5 is left out and the other two come back in the order asked for, 2 before 1.
    EXPECT_EQ(menu_call("GetGroupProperties", g_variant_new_parsed("([2, 5, 1], ['label'])")),
        "([(2, {'label': <'Quit Welkinor'>}), (1, {'label': <'Open Welkinor'>})],)");
    EXPECT_EQ(menu_call("GetProperty", g_variant_new("(is)", 1, "label")), "(<'Open Welkinor'>,)");
    // AboutToShow answers false and AboutToShowGroup answers ([], [6]): no item needs an update,
    // and 6 is reported as an unknown id.
    EXPECT_EQ(menu_call("AboutToShow", g_variant_new("(i)", 0)), "(false,)");
    EXPECT_EQ(menu_call("AboutToShowGroup", g_variant_new_parsed("([0, 1, 6],)")), "([], [6])");
    EXPECT_EQ(application.total_activations(), 0);
}

TEST_F(TrayIconTest, ActivatingTheIconOpensAndOtherIconCallsDoNothing)
{
    // Each call must succeed; the reply is dropped at once.
    auto const call = [&](char const* method, GVariant* arguments) {
        g_variant_unref(panel.call_ok(icon.bus_name(), item_path, item_interface, method, arguments));
    };
    call("SecondaryActivate", g_variant_new("(ii)", 10, 10));
    call("ContextMenu", g_variant_new("(ii)", 10, 10));
    call("Scroll", g_variant_new("(is)", 120, "vertical"));
    EXPECT_EQ(application.total_activations(), 0);
    // Only Activate opens; the three calls before it must leave every count at zero.
    call("Activate", g_variant_new("(ii)", 10, 10));
    EXPECT_EQ(application.activations("open"), 1);
    EXPECT_EQ(application.total_activations(), 1);
}

TEST_F(TrayIconTest, MenuOutlivingItsApplicationDoesNothing)
{
    // The application is released while the icon still lives; the click on Quit must still get a
    // normal reply, which is the whole check.
    application.release();
    auto outcome = menu_event(2, "clicked");
    ASSERT_TRUE(std::holds_alternative<GVariant*>(outcome));
    g_variant_unref(std::get<GVariant*>(outcome));
}

TEST_F(TrayIconTest, IconOwnsItsBusNameUntilItIsDestroyed)
{
    std::string const name = icon.bus_name();
    // The name is expected to start with org.kde.StatusNotifierItem-, this process's id and a
    // dash.
    EXPECT_TRUE(name.starts_with("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-")) << name;
    EXPECT_TRUE(panel.name_has_owner(name));

    // The objects are exported once per connection: a second icon is refused while this one lives.
    auto second = start_tray(application.get(), icon_name);
    ASSERT_TRUE(second.is_error());
    EXPECT_TRUE(second.error().text.starts_with("the tray icon could not be made: the object /StatusNotifierItem: "))
        << second.error().text;

    // Moving the icon into an optional and resetting it destroys it now, well before the fixture's
    // moved-from member is destroyed at teardown.
    std::optional<TrayIcon> gone { std::move(icon) };
    gone.reset();
    // The bus releases the name asynchronously, so the test pumps until the owner is gone instead
    // of checking once.
    EXPECT_TRUE(pump_until([&] { return !panel.name_has_owner(name); }));

    // Everything it held went with it: a new icon starts on the same connection.
    auto again = start_tray(application.get(), icon_name);
    ASSERT_FALSE(again.is_error()) << again.error().text;
    // A new icon gets a name different from the one it replaces.
    EXPECT_NE(again->bus_name(), name);
    EXPECT_TRUE(panel.name_has_owner(again->bus_name()));
}

TEST(TrayIconWatcher, WatcherRunningAtStartIsToldTheItemsName)
{
    // The watcher owns its name before the icon starts, so the icon must register with it straight
    // away.
    auto watcher = std::make_unique<TestWatcher>();
    CountingApplication application;
    TrayIcon const icon = started(application.get());
    ASSERT_TRUE(pump_until([&] { return !watcher->registrations().empty(); }));
    ASSERT_EQ(watcher->registrations().size(), 1u);
    EXPECT_EQ(watcher->registrations()[0].service, icon.bus_name());
    // The sender is the application's connection, so the icon registers from the application's own
    // connection, not one of its own.
    EXPECT_EQ(watcher->registrations()[0].sender,
        g_dbus_connection_get_unique_name(g_application_get_dbus_connection(application.get())));
}

TEST(TrayIconWatcher, WatcherThatComesLaterOrComesBackGetsANewRegistration)
{
    CountingApplication application;
    TrayIcon const icon = started(application.get());
    BusPeer observer;
    // Each round starts a new watcher after the icon is already running; the icon must notice it
    // and register exactly once.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        auto watcher = std::make_unique<TestWatcher>();
        ASSERT_TRUE(pump_until([&] { return !watcher->registrations().empty(); }));
        EXPECT_EQ(watcher->registrations().size(), 1u);
        EXPECT_EQ(watcher->registrations()[0].service, icon.bus_name());
        watcher.reset();
        // The next round's watcher throws if it cannot take the name, so each round waits until
        // the old owner has left the bus.
        ASSERT_TRUE(pump_until([&] { return !observer.name_has_owner("org.kde.StatusNotifierWatcher"); }));
    }
}

// A watcher that owns its name before its object exists answers UnknownObject (a race at login):
// the icon asks again until it is taken.
TEST(TrayIconWatcher, WatcherThatRefusesTheItemIsAskedAgainUntilItTakesIt)
{
    // Registrations 1 to 3 are refused with UnknownObject and the 4th is accepted, so four
    // registrations and one acceptance are expected.
    TestWatcher const watcher(WatcherOptions { .refused_first = 3 });
    CountingApplication application;
    TrayIcon const icon = started(application.get());
    ASSERT_TRUE(pump_until([&] { return watcher.accepted() == 1; }));
    ASSERT_EQ(watcher.registrations().size(), 4u);
    for (auto const& registration : watcher.registrations())
        EXPECT_EQ(registration.service, icon.bus_name());
}

// A watcher that drops the item (its host let it go) gets it again, whichever form of the item's
// name it says.
TEST(TrayIconWatcher, WatcherThatDropsTheItemGetsItAgain)
{
    TestWatcher watcher;
    CountingApplication application;
    TrayIcon const icon = started(application.get());
    ASSERT_TRUE(pump_until([&] { return watcher.accepted() == 1; }));
    std::string const unique = g_dbus_connection_get_unique_name(g_application_get_dbus_connection(application.get()));
    // The three forms: the icon's name with the item path, the bare name, and the connection's
    // unique name with the item path.
    std::string const forms[] = { icon.bus_name() + "/StatusNotifierItem", icon.bus_name(), unique + "/StatusNotifierItem" };
    int expected = 1;
    for (auto const& form : forms) {
        SCOPED_TRACE(form);
        // Each drop must bring exactly one new accepted registration, so `expected` goes 2, 3, 4.
        watcher.drop(form);
        ++expected;
        ASSERT_TRUE(pump_until([&] { return watcher.accepted() == expected; }));
        EXPECT_EQ(watcher.registrations().back().service, icon.bus_name());
    }
}

// A panel provides a token just before the act it is for: an Activate or a menu event. That act
// takes it, and hands it on when it opens the window; no later act ever gets it.
TEST(TrayIconActivation, ATokenProvidedByThePanelGoesWithTheNextActOnly)
{
    struct Case {
        char const* name;
        std::vector<std::string> steps;
        // The tokens Open was given, in order.
        std::vector<std::string> tokens;
    };
    // Steps are "token X", "Activate", "Event id event" and "EventGroup id event"; tokens lists
    // what the Open callback received in order, "" meaning no token.
    Case const cases[] = {
        { "icon activated twice", { "token panel-1", "Activate", "Activate" }, { "panel-1", "" } },
        { "menu's Open, then the icon", { "token panel-2", "Event 1 clicked", "Activate" }, { "panel-2", "" } },
        { "menu's Open in a group", { "token panel-3", "EventGroup 1 clicked", "Activate" }, { "panel-3", "" } },
        { "a newer token replaces an unused one", { "token old", "token new", "Event 1 clicked" }, { "new" } },
        { "an event that opens nothing still uses it up", { "token panel-4", "Event 0 opened", "Event 1 clicked" }, { "" } },
        { "Quit uses it up", { "token panel-5", "Event 2 clicked", "Activate" }, { "" } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        // Every case gets a fresh application and icon, so no token or count carries over from the
        // case before.
        CountingApplication application;
        std::vector<std::string> tokens;
        auto started_icon = start_tray(application.get(), icon_name, quick_retries,
            [&](std::string const& token) { tokens.push_back(token); });
        ASSERT_FALSE(started_icon.is_error()) << started_icon.error().text;
        BusPeer panel;
        auto const call = [&](char const* path, char const* interface, char const* method, GVariant* arguments) {
            g_variant_unref(panel.call_ok(started_icon->bus_name(), path, interface, method, arguments));
        };
        for (auto const& step : test.steps) {
            auto const space = step.find(' ');
            auto const verb = step.substr(0, space);
            // For "Event 1 clicked" the verb is "Event" and rest is "1 clicked"; a step without a
            // space, such as "Activate", gets an empty rest.
            auto const rest = space == std::string::npos ? std::string() : step.substr(space + 1);
            if (verb == "token") {
                call(item_path, item_interface, "ProvideXdgActivationToken", g_variant_new("(s)", rest.c_str()));
            } else if (verb == "Activate") {
                call(item_path, item_interface, "Activate", g_variant_new("(ii)", 0, 0));
            } else {
                // std::stoi reads the leading number, so "1 clicked" gives 1 and ignores what
                // follows.
                gint32 const id = std::stoi(rest);
                // The event name is what follows the id's space: "clicked" from "1 clicked".
                auto const event = rest.substr(rest.find(' ') + 1);
                // The same event goes into either a single Event call or a one-element EventGroup
                // array.
                GVariant* one = g_variant_new("(isvu)", id, event.c_str(), g_variant_new_int32(0), 0u);
                if (verb == "Event")
                    call(menu_path, menu_interface, "Event", one);
                else
                    call(menu_path, menu_interface, "EventGroup", g_variant_new("(@a(isvu))", g_variant_new_array(nullptr, &one, 1)));
            }
        }
        // For "icon activated twice" the first Activate takes panel-1 and the second gets ""; in
        // the Quit case the token is used up, so the later Activate also gets "".
        EXPECT_EQ(tokens, test.tokens);
        // Each Open reached the callback once, so the open count must match the number of tokens
        // recorded.
        EXPECT_EQ(application.activations("open"), static_cast<int>(test.tokens.size()));
    }
}

TEST(TrayIconWatcher, WatcherThatNeverAnswersHoldsNothingUp)
{
    // This watcher never answers, so the icon's registration call stays pending for the whole
    // test.
    TestWatcher const hung(WatcherAnswers::Never);
    CountingApplication application;
    TrayIcon const icon = started(application.get());
    // Waiting for the registration to arrive proves the icon has sent it before the menu is tried.
    ASSERT_TRUE(pump_until([&] { return !hung.registrations().empty(); }));

    // The registration still waits for its answer; the menu answers all the same.
    BusPeer panel;
    // A registration still waiting for its answer must not keep the menu from answering or the
    // action from running.
    GVariant* reply = panel.call_ok(icon.bus_name(), menu_path, menu_interface, "Event",
        g_variant_new("(isvu)", 1, "clicked", g_variant_new_int32(0), 0u));
    g_variant_unref(reply);
    EXPECT_EQ(application.activations("open"), 1);
}

}
}
