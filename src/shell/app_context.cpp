#include "shell/app_context.h"

namespace welkinor {

std::string default_content_security_policy()
{
    return "default-src 'self'; script-src 'self'; connect-src 'self'; img-src 'self' data:; "
           "style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'self'; form-action 'self'; "
           "frame-ancestors 'none'";
}

bool is_app_address(std::string_view uri)
{
    return uri.starts_with(app_origin_prefix);
}

}
