/*
 * Subclasses GApplication so that a launch token travels with each launch. A remote instance adds
 * its own_token to the platform data it sends. The primary instance copies the incoming token into
 * current_token for the span of each emit: before_emit sets it and after_emit clears it. So
 * current_launch_token is non-empty only while a forwarded activation or action is being handled.
 * The object owns both strings and frees them in finalize.
 */
#include "shell/launch_application.h"

#include "shell/launch_token.h"

extern "C" {

struct WelkinorLaunchApplication {
    GApplication parent_instance;
    // What this process sends when it activates another instance.
    char* own_token;
    // What the launch being handled now sent.
    char* current_token;
};

struct WelkinorLaunchApplicationClass {
    GApplicationClass parent_class;
};

// G_DEFINE_TYPE supplies welkinor_launch_application_parent_class and the get_type function, which
// the helpers below use to cast and to chain up.
G_DEFINE_TYPE(WelkinorLaunchApplication, welkinor_launch_application, G_TYPE_APPLICATION)

}

namespace welkinor {

namespace {

WelkinorLaunchApplication* self(GApplication* application)
{
    return G_TYPE_CHECK_INSTANCE_CAST(application, welkinor_launch_application_get_type(), WelkinorLaunchApplication);
}

GApplicationClass* parent_class()
{
    return G_APPLICATION_CLASS(welkinor_launch_application_parent_class);
}

void set_current(GApplication* application, char const* token)
{
    auto* launch = self(application);
    g_free(launch->current_token);
    // The old copy is freed first. An empty token is stored as null, so current_launch_token
    // cannot tell an empty token from none.
    launch->current_token = token && *token ? g_strdup(token) : nullptr;
}

// The second launch: its token under both keys, as launchers and GTK read either.
void add_platform_data(GApplication* application, GVariantBuilder* builder)
{
    parent_class()->add_platform_data(application, builder);
    if (char const* token = self(application)->own_token) {
        g_variant_builder_add(builder, "{sv}", activation_token_key, g_variant_new_string(token));
        g_variant_builder_add(builder, "{sv}", startup_id_key, g_variant_new_string(token));
    }
}

// The running instance: called around each activation and action another launch asks for.
void before_emit(GApplication* application, GVariant* platform_data)
{
    parent_class()->before_emit(application, platform_data);
    set_current(application, launch_token_in(platform_data).c_str());
}

void after_emit(GApplication* application, GVariant* platform_data)
{
    // Cleared before chaining up, so nothing the parent's after_emit triggers still sees the
    // finished launch's token.
    set_current(application, nullptr);
    parent_class()->after_emit(application, platform_data);
}

void finalize(GObject* object)
{
    auto* launch = reinterpret_cast<WelkinorLaunchApplication*>(object);
    g_free(launch->own_token);
    g_free(launch->current_token);
    G_OBJECT_CLASS(welkinor_launch_application_parent_class)->finalize(object);
}

}

GApplication* new_launch_application(std::string const& id, GApplicationFlags flags, std::string own_token)
{
    auto* application = G_APPLICATION(
        g_object_new(welkinor_launch_application_get_type(), "application-id", id.c_str(), "flags", flags, nullptr));
    // An empty token leaves own_token null, so add_platform_data then sends neither key.
    if (!own_token.empty())
        self(application)->own_token = g_strdup(own_token.c_str());
    return application;
}

std::string current_launch_token(GApplication* application)
{
    // A GApplication of another type has no current_token field, so it yields an empty string
    // instead of being cast.
    if (!G_TYPE_CHECK_INSTANCE_TYPE(application, welkinor_launch_application_get_type()))
        return {};
    char const* token = self(application)->current_token;
    return token ? token : "";
}
}

extern "C" {

static void welkinor_launch_application_class_init(WelkinorLaunchApplicationClass* type_class)
{
    auto* application_class = G_APPLICATION_CLASS(type_class);
    application_class->add_platform_data = welkinor::add_platform_data;
    application_class->before_emit = welkinor::before_emit;
    application_class->after_emit = welkinor::after_emit;
    G_OBJECT_CLASS(type_class)->finalize = welkinor::finalize;
}

static void welkinor_launch_application_init(WelkinorLaunchApplication* application)
{
    application->own_token = nullptr;
    application->current_token = nullptr;
}

}
