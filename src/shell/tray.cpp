#include "shell/tray.h"

#include <libayatana-appindicator/app-indicator.h>

namespace welkinor {

namespace {

struct MenuItem {
    char const* action;
    char const* label;
};

constexpr MenuItem menu_items[] = {
    { "open", "Open Welkinor" },
    { "quit", "Quit Welkinor" },
};

}

Result<void> build_tray(DesktopApplication& application, std::string const& icon_name)
{
    GtkWidget* menu = gtk_menu_new();
    for (auto const& item : menu_items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.label);
        if (!entry)
            return Error::format("the tray menu item \"{}\" could not be made", item.label);
        g_object_set_data(G_OBJECT(entry), "welkinor-action", const_cast<char*>(item.action));
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer gtk_application) {
            auto const* action = static_cast<char const*>(g_object_get_data(G_OBJECT(chosen), "welkinor-action"));
            g_action_group_activate_action(G_ACTION_GROUP(gtk_application), action, nullptr);
        }),
            application.gtk_application());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);

    AppIndicator* indicator = app_indicator_new("welkinor", icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) {
        gtk_widget_destroy(menu);
        return Error { "the tray icon could not be made" };
    }
    app_indicator_set_title(indicator, "Welkinor");
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    application.keep_tray_icon(G_OBJECT(indicator));
    return {};
}

}
