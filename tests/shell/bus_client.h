#pragma once

// A test's own connection to a private session bus: what the program under test registered
// there, and its application actions.

#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace welkinor::testing {

class BusClient {
public:
    // Connects to the bus at `address`. Throws when that fails.
    explicit BusClient(std::string const& address);
    ~BusClient();
    BusClient(BusClient const&) = delete;
    BusClient& operator=(BusClient const&) = delete;

    bool name_has_owner(std::string const& name);
    // org.gtk.Actions.Activate on the GApplication at `destination`, as
    // `gdbus call ... --method org.gtk.Actions.Activate quit [] {}` does. Returns the error text.
    std::optional<std::string> activate_action(std::string const& destination, std::string const& object_path,
        std::string const& action);
    // org.gtk.Actions.List: a round trip through the application's main loop.
    bool list_actions(std::string const& destination, std::string const& object_path);
    // com.canonical.dbusmenu Event "clicked" on the item `id` of the tray menu that `tray_item`
    // exports, as a panel reports the person's choice. Returns the error text.
    std::optional<std::string> click_tray_menu_item(std::string const& tray_item, int id);
    // StatusNotifierItem ProvideXdgActivationToken and Activate (a left click on the icon), as a
    // panel calls them. Return the error text.
    std::optional<std::string> provide_tray_activation_token(std::string const& tray_item, std::string const& token);
    std::optional<std::string> activate_tray_icon(std::string const& tray_item);

    GDBusConnection* connection() const { return m_connection; }

private:
    GDBusConnection* m_connection;
};

}
