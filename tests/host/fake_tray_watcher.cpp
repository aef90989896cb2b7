// welkinor_fake_tray_watcher: a StatusNotifier watcher on the session bus, as a desktop with a tray
// runs one, for the browser tests. It owns org.kde.StatusNotifierWatcher, answers the property
// IsStatusNotifierHostRegistered, then runs the command after "--" and ends with its code.
//
//   welkinor_fake_tray_watcher --host|--no-host -- PROGRAM ARGUMENTS...
//
// --host: a tray host is registered (a panel shows tray icons); --no-host: the watcher runs, but
// no host has registered with it.

#include <cstdio>
#include <cstring>

#include <sys/wait.h>

#include <gio/gio.h>

namespace {

constexpr char const* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr char const* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  </interface>
</node>)";

struct Watcher {
    bool host_registered { false };
    char** command { nullptr };
    GMainLoop* loop { nullptr };
    int exit_code { 1 };
};

GVariant* get_property(GDBusConnection*, char const*, char const*, char const*, char const* property, GError** error,
    gpointer data)
{
    auto const* watcher = static_cast<Watcher const*>(data);
    if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(watcher->host_registered);
    if (std::strcmp(property, "ProtocolVersion") == 0)
        return g_variant_new_int32(0);
    if (std::strcmp(property, "RegisteredStatusNotifierItems") == 0)
        return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

// The name is ours: only now may the command start, so it never asks before the watcher answers.
void name_acquired(GDBusConnection*, char const*, gpointer data)
{
    auto* watcher = static_cast<Watcher*>(data);
    GPid pid = 0;
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, watcher->command, nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CHILD_INHERITS_STDIN), nullptr,
            nullptr, &pid, &error)) {
        std::fprintf(stderr, "welkinor_fake_tray_watcher: %s\n", error->message);
        g_error_free(error);
        g_main_loop_quit(watcher->loop);
        return;
    }
    g_child_watch_add(
        pid,
        [](GPid child, int status, gpointer watched) {
            auto* ending = static_cast<Watcher*>(watched);
            ending->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
            g_spawn_close_pid(child);
            g_main_loop_quit(ending->loop);
        },
        watcher);
}

void name_lost(GDBusConnection*, char const* name, gpointer data)
{
    std::fprintf(stderr, "welkinor_fake_tray_watcher: could not own %s\n", name);
    g_main_loop_quit(static_cast<Watcher*>(data)->loop);
}

}

int main(int argc, char** argv)
{
    Watcher watcher;
    if (argc < 4 || std::strcmp(argv[2], "--") != 0
        || (std::strcmp(argv[1], "--host") != 0 && std::strcmp(argv[1], "--no-host") != 0)) {
        std::fprintf(stderr, "usage: %s --host|--no-host -- PROGRAM ARGUMENTS...\n", argv[0]);
        return 2;
    }
    watcher.host_registered = std::strcmp(argv[1], "--host") == 0;
    watcher.command = argv + 3;

    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "welkinor_fake_tray_watcher: no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
    static GDBusInterfaceVTable const vtable { nullptr, get_property, nullptr, {} };
    if (g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, &watcher, nullptr, &error)
        == 0) {
        std::fprintf(stderr, "welkinor_fake_tray_watcher: %s\n", error->message);
        return 1;
    }
    watcher.loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name_on_connection(bus, watcher_name, G_BUS_NAME_OWNER_FLAGS_NONE, name_acquired, name_lost, &watcher, nullptr);
    g_main_loop_run(watcher.loop);
    g_main_loop_unref(watcher.loop);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    return watcher.exit_code;
}
