#include "mail/microsoft_endpoints.h"

#include <fmt/format.h>

namespace welkinor {

std::string ms_scope_list(MicrosoftEndpoints const& endpoints)
{
    // offline_access is what makes Microsoft hand out a refresh token.
    return fmt::format("offline_access openid email profile {0}/IMAP.AccessAsUser.All {0}/SMTP.Send",
        endpoints.outlook_resource);
}

}
