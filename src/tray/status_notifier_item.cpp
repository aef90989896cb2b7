// The StatusNotifierItem object: what a panel reads to draw the icon (id, title, icon name,
// category, status, tooltip, where the menu lives) and the calls it makes when the person acts on
// the icon. Activate (a left click) opens the window, with the activation token the panel may
// have provided just before (a menu event takes it as well, see dbus_menu.cpp); the menu is the
// panel's to show, from the dbusmenu object, so ContextMenu, SecondaryActivate and Scroll do
// nothing. Beside the properties and signals of the StatusNotifierItem protocol it serves the
// ones hosts built for application indicators read as well (the icon theme path signal, the label
// and its ordering index, NewMenu): a host that reads one we lack may drop the item. Nothing here
// ever changes, so no signal is ever sent.

#include <cstring>
#include <string_view>

#include "tray/tray_state.h"

namespace welkinor {

namespace {

constexpr char const* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <property name="XAyatanaOrderingIndex" type="u" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <method name="ProvideXdgActivationToken">
      <arg name="token" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
    <signal name="NewIconThemePath">
      <arg name="icon_theme_path" type="s"/>
    </signal>
    <signal name="NewMenu"/>
    <signal name="XAyatanaNewLabel">
      <arg name="label" type="s"/>
      <arg name="guide" type="s"/>
    </signal>
  </interface>
</node>)xml";

GVariant* no_pixmaps()
{
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

GVariant* item_property(GDBusConnection*, char const*, char const*, char const*, char const* name, GError** error,
    gpointer data)
{
    auto const& state = *static_cast<TrayIcon::State const*>(data);
    std::string_view const property = name;
    if (property == "Category")
        return g_variant_new_string("ApplicationStatus");
    if (property == "Id")
        return g_variant_new_string(tray_id);
    if (property == "Title")
        return g_variant_new_string(tray_title);
    if (property == "Status")
        return g_variant_new_string("Active");
    if (property == "WindowId")
        return g_variant_new_int32(0);
    if (property == "IconName")
        return g_variant_new_string(state.icon_name.c_str());
    if (property == "IconThemePath" || property == "OverlayIconName" || property == "AttentionIconName"
        || property == "AttentionMovieName" || property == "XAyatanaLabel" || property == "XAyatanaLabelGuide")
        return g_variant_new_string("");
    if (property == "XAyatanaOrderingIndex")
        return g_variant_new_uint32(0);
    if (property == "IconPixmap" || property == "OverlayIconPixmap" || property == "AttentionIconPixmap")
        return no_pixmaps();
    if (property == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tray_title, "");
    if (property == "ItemIsMenu")
        return g_variant_new_boolean(FALSE);
    if (property == "Menu")
        return g_variant_new_object_path(menu_object_path);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property: %s", name);
    return nullptr;
}

void item_method(GDBusConnection*, char const*, char const*, char const*, char const* method, GVariant* parameters,
    GDBusMethodInvocation* invocation, gpointer data)
{
    auto& state = *static_cast<TrayIcon::State*>(data);
    if (std::strcmp(method, "ProvideXdgActivationToken") == 0) {
        char const* token = nullptr;
        g_variant_get(parameters, "(&s)", &token);
        state.activation_token = token;
    }
    // Answer first: "quit" may end the process before a later answer would leave.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (std::strcmp(method, "Activate") == 0)
        state.trigger("open", state.take_activation_token());
}

}

Result<guint> export_status_notifier_item(TrayIcon::State& state)
{
    static GDBusInterfaceVTable const vtable { item_method, item_property, nullptr, {} };
    return export_interface(state.bus, item_object_path, item_xml, vtable, state);
}

}
