/*
 * Finds a launch token either in the environment or in a launch's platform data. In both places it
 * prefers the activation token and falls back to the startup id.
 */
#include "shell/launch_token.h"

#include <cstdlib>

namespace welkinor {

namespace {

constexpr char const* activation_token_variable = "XDG_ACTIVATION_TOKEN";

std::string variable(char const* name)
{
    char const* value = std::getenv(name);
    return value ? value : "";
}

}

std::string take_launch_token_from_environment()
{
    auto token = variable(activation_token_variable);
    if (token.empty())
        token = variable(startup_id_variable);
    // Both are unset even when only one was read, so no later child inherits either.
    g_unsetenv(activation_token_variable);
    g_unsetenv(startup_id_variable);
    return token;
}

std::string launch_token_in(GVariant* platform_data)
{
    if (!platform_data || !g_variant_is_of_type(platform_data, G_VARIANT_TYPE_VARDICT))
        return {};
    for (char const* key : { activation_token_key, startup_id_key }) {
        char const* token = nullptr;
        if (g_variant_lookup(platform_data, key, "&s", &token) && token && *token)
            return token;
    }
    return {};
}

}
