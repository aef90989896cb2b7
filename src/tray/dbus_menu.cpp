// The tray's menu as a dbusmenu object: a root (id 0) holding "Open Welkinor" (id 1) and
// "Quit Welkinor" (id 2). The panel reads the layout and the items' properties and reports what
// the person did through Event; a "clicked" item triggers its application action. The menu never
// changes, so its layout keeps one revision and no update signal is ever sent.

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "tray/tray_state.h"

namespace welkinor {

namespace {

// Introspection data handed to export_interface, which registers only the first interface it
// describes. The methods and properties listed here are what menu_method and menu_property below
// answer, and each reply has to match the out-argument types given here.
constexpr char const* menu_xml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// One fixed item of the menu: `id` is the number the panel uses in its calls, `action` is the
// application action that trigger activates on a click, and `label` is the text returned as the
// item's "label" property.
struct MenuEntry {
    gint32 id;
    char const* action;
    char const* label;
};

// The root is a real item for is_item, so calls that name id 0 succeed. It has no label or action,
// only the property that marks it as holding a submenu.
constexpr gint32 root_id = 0;
constexpr MenuEntry menu_entries[] = {
    { 1, "open", "Open Welkinor" },
    { 2, "quit", "Quit Welkinor" },
};
// Returned as the revision in every GetLayout reply. LayoutUpdated is never emitted, so a panel
// never learns of any other revision.
constexpr guint32 layout_revision = 1;
// Reported through the read-only Version property.
constexpr guint32 protocol_version = 3;

// A linear search over the fixed entries. It returns null for the root (0) and for any unknown id,
// so callers that need an entry cannot treat every item alike.
MenuEntry const* find_entry(gint32 id)
{
    for (auto const& entry : menu_entries) {
        if (entry.id == id)
            return &entry;
    }
    return nullptr;
}

// The test every handler runs before touching an id. For example, ids 0, 1 and 2 pass and 3 or -1
// fail.
bool is_item(gint32 id)
{
    return id == root_id || find_entry(id) != nullptr;
}

// The property names a caller asked for; none means every property.
class PropertyFilter {
public:
    // g_variant_get_strv returns a new array whose strings point into `names` itself. Only the
    // array is freed here, so `names` must stay alive for as long as wants() may be called.
    // Copying is deleted so the array is freed once.
    explicit PropertyFilter(GVariant* names)
        : m_names(g_variant_get_strv(names, &m_count))
    {
    }
    ~PropertyFilter() { g_free(m_names); }
    PropertyFilter(PropertyFilter const&) = delete;
    PropertyFilter& operator=(PropertyFilter const&) = delete;

    // For example, a filter of ["label"] gives wants("label") true and wants("enabled") false,
    // while an empty list gives true for every name.
    bool wants(std::string_view name) const
    {
        if (m_count == 0)
            return true;
        for (gsize i = 0; i < m_count; ++i) {
            if (name == m_names[i])
                return true;
        }
        return false;
    }

private:
    // Declared before m_names on purpose. Members initialise in declaration order, so this default
    // of 0 runs before g_variant_get_strv writes the real count. In the other order the default
    // would overwrite the count afterwards, and every filter would then match every property.
    gsize m_count { 0 };
    gchar const** m_names;
};

// One item's properties, as (name, value) pairs; every value is a floating reference.
std::vector<std::pair<char const*, GVariant*>> item_properties(gint32 id)
{
    // Callers pass only ids for which is_item holds. The root's single property marks it as
    // holding a submenu, and each entry gets a label and is always enabled and visible.
    if (id == root_id)
        return { { "children-display", g_variant_new_string("submenu") } };
    auto const* entry = find_entry(id);
    return {
        { "label", g_variant_new_string(entry->label) },
        { "enabled", g_variant_new_boolean(TRUE) },
        { "visible", g_variant_new_boolean(TRUE) },
    };
}

GVariant* property_map(gint32 id, PropertyFilter const& filter)
{
    // Adding with "{sv}" takes over each floating value. Values the filter rejects are never
    // added, so they are sunk and unreffed here to free them. The map comes back floating for the
    // caller's g_variant_new to take.
    GVariantBuilder map;
    g_variant_builder_init(&map, G_VARIANT_TYPE_VARDICT);
    for (auto [name, value] : item_properties(id)) {
        if (filter.wants(name))
            g_variant_builder_add(&map, "{sv}", name, value);
        else
            g_variant_unref(g_variant_ref_sink(value));
    }
    return g_variant_builder_end(&map);
}

// (ia{sv}av): the item, and its children down to `depth` levels (-1: all of them).
GVariant* layout(gint32 id, gint32 depth, PropertyFilter const& filter)
{
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Only the root has children. A depth of -1 stays -1, so the whole tree is returned; a
    // positive depth drops by one per level, and 0 stops. For example, GetLayout(0, 1, ...) gives
    // the root plus both entries, each with an empty child array.
    if (id == root_id && depth != 0) {
        for (auto const& entry : menu_entries)
            g_variant_builder_add(&children, "v", layout(entry.id, depth < 0 ? depth : depth - 1, filter));
    }
    return g_variant_new("(i@a{sv}av)", id, property_map(id, filter), &children);
}

// The one error used for an id that is neither the root nor a menu entry.
void return_no_item(GDBusMethodInvocation* invocation, gint32 id)
{
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No menu item with id %d", id);
}

// The action an event asks for: a click on an item; hovering, opening and closing ask for none.
char const* action_for(gint32 id, char const* event)
{
    // Only a "clicked" event on an entry yields an action. For example, (2, "clicked") gives
    // "quit", while (0, "clicked") and (1, "hovered") give null.
    auto const* entry = find_entry(id);
    return entry && std::strcmp(event, "clicked") == 0 ? entry->action : nullptr;
}

void get_layout(GVariant* parameters, GDBusMethodInvocation* invocation)
{
    // Unknown parents are refused with an error. `names` is unreffed on both paths only after the
    // filter, which points into it, has gone out of scope.
    gint32 parent = 0;
    gint32 depth = 0;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    if (is_item(parent)) {
        PropertyFilter const filter(names);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", layout_revision, layout(parent, depth, filter)));
    } else {
        return_no_item(invocation, parent);
    }
    g_variant_unref(names);
}

void get_group_properties(GVariant* parameters, GDBusMethodInvocation* invocation)
{
    // The ids array is read in place through g_variant_get_fixed_array, so `ids` is unreffed only
    // after the loop. An empty id list yields an empty result array rather than an error.
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    PropertyFilter const filter(names);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("a(ia{sv})"));
    gsize count = 0;
    auto const* wanted = static_cast<gint32 const*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    for (gsize i = 0; i < count; ++i) {
        // Ids we do not know are left out, as the protocol has it.
        if (is_item(wanted[i]))
            g_variant_builder_add(&items, "(i@a{sv})", wanted[i], property_map(wanted[i], filter));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &items));
    g_variant_unref(ids);
    g_variant_unref(names);
}

void get_property(GVariant* parameters, GDBusMethodInvocation* invocation)
{
    // The name comes from "&s", so it points into `parameters` and is used only within this call.
    gint32 id = 0;
    char const* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    if (!is_item(id))
        return return_no_item(invocation, id);
    GVariant* found = nullptr;
    // item_properties builds every value, so each value not returned is sunk and freed. The one
    // returned stays floating and is taken by g_variant_new("(v)"). If no property matches, every
    // value is freed and the error names the missing property.
    for (auto [property, value] : item_properties(id)) {
        if (!found && std::strcmp(property, name) == 0)
            found = value;
        else
            g_variant_unref(g_variant_ref_sink(value));
    }
    if (!found)
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
            "Menu item %d has no property %s", id, name);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", found));
}

void event(TrayIcon::State& state, GVariant* parameters, GDBusMethodInvocation* invocation)
{
    // A panel provides a token just before the event it is for (GNOME's menu is the way back to a
    // covered window there): this event takes it, whatever it is.
    auto const token = state.take_activation_token();
    // Passing null for the "v" and "u" parts skips the event data and timestamp. The token was
    // already taken above, so even an event on an unknown id uses it up.
    gint32 id = 0;
    char const* name = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &name, nullptr, nullptr);
    if (!is_item(id))
        return return_no_item(invocation, id);
    char const* const action = action_for(id, name);
    // Answer first: "quit" may end the process before a later answer would leave.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (action)
        state.trigger(action, token);
}

void event_group(TrayIcon::State& state, GVariant* parameters, GDBusMethodInvocation* invocation)
{
    // The group is one act: its first action takes the token.
    auto token = state.take_activation_token();
    // Each event is tested on its own: unknown ids are listed in the reply, and clicks on entries
    // are collected. The collected actions point to the static strings in menu_entries, not into
    // `parameters`.
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<char const*> actions;
    gsize const count = g_variant_iter_n_children(events);
    gsize unknown = 0;
    gint32 id = 0;
    char const* name = nullptr;
    // Take [(7, "clicked"), (1, "clicked")]: the reply lists [7], and "open" is triggered after
    // the reply is sent.
    while (g_variant_iter_next(events, "(i&svu)", &id, &name, nullptr, nullptr)) {
        if (!is_item(id)) {
            g_variant_builder_add(&errors, "i", id);
            ++unknown;
        } else if (char const* action = action_for(id, name)) {
            actions.push_back(action);
        }
    }
    g_variant_iter_free(events);
    // Every event naming an unknown item is an error of the whole call.
    if (count > 0 && unknown == count) {
        g_variant_builder_clear(&errors);
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
            "No menu item with any of the ids given");
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    // std::exchange hands the token to the first action only; the rest get an empty token. For
    // example, clicks on 1 and 2 give trigger("open", token) and then trigger("quit", "").
    for (char const* action : actions)
        state.trigger(action, std::exchange(token, {}));
}

void about_to_show(GVariant* parameters, GDBusMethodInvocation* invocation)
{
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (!is_item(id))
        return return_no_item(invocation, id);
    // Always answers FALSE: the items never change, so the panel never has to fetch the layout
    // again before showing it.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
}

void about_to_show_group(GVariant* parameters, GDBusMethodInvocation* invocation)
{
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gsize count = 0;
    // The first reply array (updates needed) is always empty. The second lists the ids that are
    // not items. `ids` can be unreffed before replying because the builder holds only copied
    // integers.
    auto const* asked = static_cast<gint32 const*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    for (gsize i = 0; i < count; ++i) {
        if (!is_item(asked[i]))
            g_variant_builder_add(&errors, "i", asked[i]);
    }
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
}

void menu_method(GDBusConnection*, char const*, char const*, char const*, char const* method, GVariant* parameters,
    GDBusMethodInvocation* invocation, gpointer data)
{
    // `data` is the State given to export_interface. Only the event handlers use it.
    auto& state = *static_cast<TrayIcon::State*>(data);
    std::string_view const name = method;
    if (name == "GetLayout")
        return get_layout(parameters, invocation);
    if (name == "GetGroupProperties")
        return get_group_properties(parameters, invocation);
    if (name == "GetProperty")
        return get_property(parameters, invocation);
    if (name == "Event")
        return event(state, parameters, invocation);
    if (name == "EventGroup")
        return event_group(state, parameters, invocation);
    if (name == "AboutToShow")
        return about_to_show(parameters, invocation);
    if (name == "AboutToShowGroup")
        return about_to_show_group(parameters, invocation);
    // Any other method name gets the standard unknown-method error.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No such method: %s", method);
}

// Fixed answers for the interface's four properties. Any other name sets `error` and returns null,
// as GDBus expects from a property getter.
GVariant* menu_property(GDBusConnection*, char const*, char const*, char const*, char const* name, GError** error, gpointer)
{
    std::string_view const property = name;
    if (property == "Version")
        return g_variant_new_uint32(protocol_version);
    if (property == "TextDirection")
        return g_variant_new_string("ltr");
    if (property == "Status")
        return g_variant_new_string("normal");
    if (property == "IconThemePath")
        return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property: %s", name);
    return nullptr;
}

}

Result<guint> export_dbus_menu(TrayIcon::State& state)
{
    // Registers menu_xml's interface at menu_object_path with the State as user data. It returns
    // the registration id that the State's destructor later unregisters.
    static GDBusInterfaceVTable const vtable { menu_method, menu_property, nullptr, {} };
    return export_interface(state.bus, menu_object_path, menu_xml, vtable, state);
}

}
