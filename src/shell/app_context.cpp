/*
 * Provides the page's default policy from the embedded UI, and the prefix test that marks an
 * address as the application's own.
 */
#include "shell/app_context.h"

#include "ui/embedded_ui.h"

namespace welkinor {

std::string default_content_security_policy() { return std::string(ui::content_security_policy()); }

bool is_app_address(std::string_view uri)
{
    return uri.starts_with(app_origin_prefix);
}

}
