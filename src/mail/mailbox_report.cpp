/*
 * Turns a mailbox test's report into the JSON replies the page reads; the add reply nests the
 * report object under "report".
 */
#include "mail/mailbox_report.h"

namespace welkinor {

json::OrderedJson mailbox_report_json(MailboxReport const& report)
{
    json::OrderedJson out = json::OrderedJson::object();
    out["inboxMessages"] = report.inbox_messages;
    // An absent folder becomes an explicit null rather than a missing key, so both folder keys are
    // present in every reply.
    out["sentFolder"] = report.sent_folder ? json::OrderedJson(*report.sent_folder) : json::OrderedJson(nullptr);
    out["sentFolderLabel"]
        = report.sent_folder_label ? json::OrderedJson(*report.sent_folder_label) : json::OrderedJson(nullptr);
    out["canMove"] = report.can_move;
    return out;
}

json::OrderedJson mail_add_result_json(std::int64_t id, MailboxReport const& report, MailboxAdded added)
{
    json::OrderedJson out = json::OrderedJson::object();
    out["id"] = id;
    out["report"] = mailbox_report_json(report);
    if (added == MailboxAdded::Again)
        out["reconnected"] = true;
    return out;
}

}
