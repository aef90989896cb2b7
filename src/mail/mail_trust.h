#pragma once

// Extra trust anchors for the mail servers' certificates, as a managed state object. The program
// never hands one over (it trusts the system's roots alone); the test host does, so the mail
// commands reach the local test servers. Without one, the defaults apply.

#include "mail/mail_stream.h"

namespace welkinor {

struct MailTrust {
    MailTlsOptions tls;
};

}
