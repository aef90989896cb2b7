#include "shell/script_dialogs.h"

#include <gtk/gtk.h>

namespace welkinor {

namespace {

// What a dialog on screen answers: the script dialog it stands for and, for a prompt, its entry.
struct OpenDialog {
    WebKitScriptDialog* script;
    GtkWidget* entry;
};

void on_response(GtkDialog* dialog, gint response, gpointer data)
{
    auto* open = static_cast<OpenDialog*>(data);
    bool const accepted = response == GTK_RESPONSE_OK;
    switch (webkit_script_dialog_get_dialog_type(open->script)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
        break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(open->script, accepted);
        break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        // Cancel answers null, as a browser's prompt does.
        if (accepted)
            webkit_script_dialog_prompt_set_text(open->script, gtk_entry_get_text(GTK_ENTRY(open->entry)));
        break;
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Also when the window goes with the dialog still open: the page's call then ends unanswered
// (alert returns, confirm false, prompt null).
void on_destroy(GtkWidget*, gpointer data)
{
    auto* open = static_cast<OpenDialog*>(data);
    webkit_script_dialog_close(open->script);
    webkit_script_dialog_unref(open->script);
    delete open;
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* script, gpointer data)
{
    auto const& title = *static_cast<std::string const*>(data);
    auto const type = webkit_script_dialog_get_dialog_type(script);
    auto* parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    bool const asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
    // The message is the page's text: shown as text, never as markup.
    GtkWidget* dialog = gtk_message_dialog_new(gtk_widget_is_toplevel(GTK_WIDGET(parent)) ? parent : nullptr,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
        asks ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", webkit_script_dialog_get_message(script));
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

    auto* open = new OpenDialog { webkit_script_dialog_ref(script), nullptr };
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        open->entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(open->entry), webkit_script_dialog_prompt_get_default_text(script));
        gtk_entry_set_activates_default(GTK_ENTRY(open->entry), TRUE);
        gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), open->entry);
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), open);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), open);
    gtk_widget_show_all(dialog);
    return TRUE;
}

}

void install_script_dialogs(WebKitWebView* view, std::string title)
{
    auto* kept = new std::string(std::move(title));
    g_signal_connect_data(view, "script-dialog", G_CALLBACK(on_script_dialog), kept,
        [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags {});
}

}
