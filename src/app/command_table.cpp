// Every command the page can call, one row each: name, state objects (with the key their error
// text names), arguments in reading order, whether it runs now or as a task on the runtime, and
// the body. Commands that wait on the network or other long work run as tasks. A command that
// runs now and takes a state object that reaches the database runs in order on the runtime's
// ordered worker, never on the main thread; the others answer at once on the main thread.

#include "app/command_table.h"

#include <vector>

#include "ai/ai_connections.h"
#include "ai/ai_presets.h"
#include "ai/ai_settings.h"
#include "ai/connection_check.h"
#include "app/command_dispatch.h"
#include "app/core_info.h"
#include "app/data_commands.h"
#include "app/data_status.h"
#include "app/dispatch.h"
#include "app/update_state.h"
#include "app/wizard_commands.h"
#include "approvals/approval_commands.h"
#include "approvals/approvals_state.h"
#include "data/connections.h"
#include "data/data_state.h"
#include "invoices/csv_commands.h"
#include "invoices/invoice_overview.h"
#include "invoices/stripe_connection.h"
#include "jobs/invoice_chasing/invoice_stages.h"
#include "jobs/job_runs.h"
#include "jobs/job_settings.h"
#include "jobs/jobs_overview.h"
#include "jobs/run_history.h"
#include "jobs/schedule.h"
#include "jobs/scheduler_state.h"
#include "mail/mail_commands.h"
#include "mail/mail_presets.h"
#include "mail/microsoft_sign_in.h"
#include "mcp/mcp_commands.h"
#include "mcp/mcp_install.h"
#include "mcp/mcp_state.h"
#include "phone/ntfy_connection.h"
#include "phone/ntfy_notifier.h"
#include "phone/phone_status.h"
#include "phone/telegram_commands.h"
#include "phone/telegram_notifier.h"

namespace welkinor {

using namespace command;

namespace {
constexpr auto data = state<DataState>("data");
constexpr auto sched = state<SchedulerState>("sched");
// Held in memory only: the update card's commands answer at once, and opening the download page
// stays on the main thread.
constexpr auto update = memory_state<UpdateState>("u");
constexpr auto approvals = state<ApprovalsState>("a");
constexpr auto tg = state<TelegramNotifier>("tg");
constexpr auto nt = state<NtfyNotifier>("nt");
// The suggested ntfy topic lives in memory only: asking for it answers at once.
constexpr auto ntfy_suggestion = memory_state<NtfyTopicSuggestion>("ns");
constexpr auto mcp = state<McpState>("m");
// The asks live in memory only: the ask cards' commands answer at once on the window's thread.
constexpr auto mcp_asks_state = memory_state<McpState>("m");
// The desktop's opener for web links and saved files; in memory only, so its commands stay on
// the calling thread.
constexpr auto link_opener = memory_state<LinkOpener>("opener");
}

std::span<CommandRow const> command_table()
{
    static std::vector<CommandRow> const rows {
        // Core
        now("core_info", no_states, no_arguments, core_info),
        now("data_status", states(data), no_arguments, data_status),
        now("list_connections", states(data), no_arguments, list_connections),
        now("delete_connection", states(data), arguments(arg::id("id")), delete_connection),
        now("export_data", states(data), no_arguments, export_data),
        now("delete_everything", states(data, sched, mcp), arguments(arg::text("confirm")),
            [](DataState& data_state, SchedulerState& scheduler, McpState& connector, std::string const& confirm) {
                return delete_everything(data_state, scheduler, connector, confirm);
            }),
        now("wizard_done", states(data), no_arguments, wizard_done),
        now("wizard_set_done", states(data), arguments(arg::on_off("done")), wizard_set_done),
        now("update_status", states(update), no_arguments, update_status),
        now("update_open", states(update), no_arguments, update_open),
        // AI
        now("ai_presets", no_states, no_arguments, ai_presets),
        now("ai_add_connection", states(data),
            arguments(arg::text("preset"), arg::text("name"), arg::text("baseUrl"), arg::optional_text("apiKey")),
            ai_add_connection),
        now("ai_settings", states(data), no_arguments, ai_settings),
        now("ai_set_role", states(data),
            arguments(arg::word("role", ai_role_words), arg::id("connectionId"), arg::text("model")), ai_set_role),
        now("ai_set_cap", states(data), arguments(arg::optional_amount("capUsd")), ai_set_cap),
        now("ai_set_price", states(data),
            arguments(arg::text("preset"), arg::text("model"), arg::optional_amount("input"),
                arg::optional_amount("output")),
            ai_set_price),
        task("ai_models", states(data), arguments(arg::id("connectionId")), ai_models),
        task("ai_test", states(data), arguments(arg::id("connectionId"), arg::text("model")), ai_test),
        // Mail
        now("mail_presets", states(data), no_arguments, mail_presets),
        now("mail_list", states(data), no_arguments, mail_list),
        task("mail_add", states(data), arguments(arg::record("mailbox", read_new_mailbox)), mail_add),
        task("mail_test", states(data), arguments(arg::id("id")), mail_test),
        task("mail_add_microsoft", states(data), arguments(arg::optional_text("displayName")), mail_add_microsoft),
        // Invoices
        task("stripe_connect", states(data), arguments(arg::text("key")), stripe_connect),
        task("invoices_overview", states(data), no_arguments, invoices_overview),
        // Jobs
        now("jobs_list", states(sched), no_arguments, jobs_list),
        now("job_run_now", states(sched),
            arguments(arg::text("id"), arg::on_off("dryRun"), arg::optional_on_off("asFirstRun")),
            [](Application& app, SchedulerState& scheduler, std::string const& id, bool dry_run,
                std::optional<bool> as_first_run) {
                return start_job_run(app.runtime(), scheduler, id, dry_run,
                    as_first_run.value_or(false) ? RunStart::AsFirstRun : RunStart::FromSavedState);
            }),
        now("job_runs", states(sched), arguments(arg::text("id"), arg::count("limit")), job_runs),
        now("job_run_digest", states(data), arguments(arg::id("runId")), job_run_digest),
        now("job_set_enabled", states(sched), arguments(arg::text("id"), arg::on_off("enabled")), job_set_enabled),
        now("job_set_schedule", states(sched), arguments(arg::text("id"), arg::record("schedule", read_schedule_value)),
            job_set_schedule),
        now("job_set_trust", states(sched),
            arguments(arg::text("id"), arg::text("trust"), arg::optional_text("confirmName")), job_set_trust),
        now("job_options", states(data), arguments(arg::text("id")), job_options),
        now("job_set_option", states(data), arguments(arg::text("id"), arg::text("name"), arg::on_off("on")),
            job_set_option),
        // Approvals
        now("approvals_list", states(approvals), arguments(arg::optional_text("status"), arg::optional_text("job")),
            approvals_list),
        now("approvals_edit", states(approvals), arguments(arg::id("id"), arg::text("body")), approvals_edit),
        now("approvals_waiting_for_mailbox", states(approvals), arguments(arg::id("id")), approvals_waiting_for_mailbox),
        task("approvals_decide", states(approvals), arguments(arg::id("id"), arg::word("action", decide_action_words)),
            approvals_decide),
        task("approvals_approve_many", states(approvals), arguments(arg::id_list("ids")), approvals_approve_many),
        // Invoices: CSV files
        now("invoices_csv_preview", no_states, arguments(arg::text("text")), invoices_csv_preview),
        now("invoices_csv_import", states(data), arguments(arg::text("text"), arg::record("mapping", read_mapping)),
            invoices_csv_import),
        now("invoices_csv_clear", states(data), no_arguments, invoices_csv_clear),
        // Invoice chasing
        now("invoice_stages_get", states(data), no_arguments, invoice_stages_get),
        now("invoice_stages_set", states(data), arguments(arg::text("text")), invoice_stages_set),
        // Phone: ntfy
        now("ntfy_setup", states(data, ntfy_suggestion), arguments(arg::text("server"), arg::text("topic")),
            ntfy_setup_suggested),
        task("ntfy_test", states(data), no_arguments, ntfy_test),
        now("ntfy_disconnect", states(data), no_arguments, ntfy_disconnect),
        now("ntfy_suggest_topic", states(ntfy_suggestion), no_arguments,
            [](NtfyTopicSuggestion& suggestion) { return suggestion.topic(); }),
        // Phone: Telegram
        now("phone_status", states(tg, nt), no_arguments, phone_status),
        task("telegram_setup", states(tg), arguments(arg::text("token")), telegram_setup),
        now("telegram_pair", states(tg), no_arguments, telegram_pair),
        now("telegram_disconnect", states(tg), no_arguments, telegram_disconnect),
        // Assistant connector
        now("mcp_status", states(mcp), no_arguments, mcp_status),
        task("mcp_configure", states(mcp), arguments(arg::text("mode")), mcp_configure),
        now("mcp_new_key", states(mcp), no_arguments, mcp_new_key),
        now("mcp_asks", states(mcp_asks_state), no_arguments, mcp_asks),
        now("mcp_answer", states(mcp_asks_state), arguments(arg::whole_number("id"), arg::on_off("allow")), mcp_answer),
        now("mcp_install_claude", states(link_opener), no_arguments, mcp_install_claude),
    };
    return rows;
}

bool invoke_handler(Application& app, Invocation invocation)
{
    return dispatch(command_table(), app, std::move(invocation));
}

}
