#pragma once

// Everything Welkinor knows about Microsoft's side of a sign-in, in one value: where the identity
// platform lives, which resource the mail scopes name, the tenant of personal accounts, and the
// mail servers of Outlook and Microsoft 365. The program uses the defaults; tests hand over a
// value that points at a fake identity server, a local Dovecot and a local aiosmtpd. Also a
// managed state object: the test host hands one over before the state objects are built.

#include <string>

#include "mail/mail_config.h"

namespace welkinor {

struct MicrosoftEndpoints {
    // The multi-tenant v2.0 authority used while the setting `ms.authority` is unset.
    std::string default_authority = "https://login.microsoftonline.com/common/oauth2/v2.0";
    // The Outlook resource the IMAP and SMTP scopes belong to.
    std::string outlook_resource = "https://outlook.office.com";
    // The tenant id Microsoft reports for every personal account.
    std::string consumer_tenant_id = "9188040d-6c67-4c5b-b112-36a304b66dad";
    MailServer imap { "outlook.office365.com", 993, Security::Tls };
    MailServer smtp_personal { "smtp-mail.outlook.com", 587, Security::StartTls };
    MailServer smtp_work { "smtp.office365.com", 587, Security::StartTls };
};

// The one scope text of every token request: offline_access openid email profile, then the
// resource's IMAP and SMTP scopes.
std::string ms_scope_list(MicrosoftEndpoints const& endpoints);

}
