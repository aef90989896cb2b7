/*
 * Looks up registered job definitions and applies the person's changes, either to a job's row or
 * to its option settings. Every change first checks its target: the job id against the scheduler's
 * registered definitions, or, for options, the (job, name) pair against JOB_OPTIONS. Only then
 * does it run one statement under the lock that `db.with` takes. Options are stored as settings
 * keyed "job.<id>.<name>" holding "1" or "0", and job_option_on reads them back. The job_*
 * functions are the command bodies; job_set_trust and job_set_option pass straight through to the
 * store functions.
 */
#include "jobs/job_settings.h"

#include <algorithm>

#include "core/text.h"
#include "data/settings.h"
#include "jobs/trust.h"

namespace welkinor {

Result<std::shared_ptr<JobDef const>> find_job_def(SchedulerState& state, std::string_view id)
{
    auto const found = state.jobs.find(id);
    if (found == state.jobs.end())
        return Error::format("unknown job '{}'", text::excerpt(id));
    return found->second;
}

std::string job_option_key(std::string_view job_id, std::string_view name)
{
    return fmt::format("job.{}.{}", job_id, name);
}

bool job_option_on(Database& database, std::string_view job_id, std::string_view name)
{
    auto const value = get_setting(database, job_option_key(job_id, name));
    // A failed read counts as off, not as an error. Any text other than "1", a stored "true" for
    // example, is off as well.
    return !value.is_error() && value.value() == "1";
}

Result<void> store_job_trust(
    SchedulerState& state, std::string_view id, std::string_view trust, std::optional<std::string> const& confirm_name)
{
    // The definition is needed here, not just the check, because the confirmation below compares
    // against the job's name.
    auto const job = TRY(find_job_def(state, id));
    if (!is_trust_level(trust))
        return Error::format("unknown trust level '{}'", text::excerpt(trust));
    // Sending without asking is the one choice that lets mail leave unseen: the person types the
    // job's name to show they mean this job.
    if (trust == "auto" && (!confirm_name || text::trim(*confirm_name) != job->name))
        return Error::format("To let this job send without asking, type its name exactly: {}", job->name);
    // The id and the level are both checked before the lock is taken, so a refused change never
    // waits on the database.
    return state.data->db.with(
        [&](Database& database) { return database.execute("UPDATE jobs SET trust = ?2 WHERE id = ?1", id, trust); });
}

Result<void> store_job_option(DataState& data, std::string_view id, std::string_view name, bool on)
{
    // Only pairs listed in JOB_OPTIONS can be stored. With its single entry, ("inbox-triage",
    // "tidy") is the only pair accepted.
    auto const offered = std::any_of(JOB_OPTIONS.begin(), JOB_OPTIONS.end(),
        [&](JobOptionDef const& option) { return option.job_id == id && option.name == name; });
    if (!offered)
        return Error::format("'{}' has no option '{}'", text::excerpt(id), text::excerpt(name));
    // Off is written as "0", which job_option_on reads back as off, the same as a missing key.
    return data.db.with(
        [&](Database& database) { return set_setting(database, job_option_key(id, name), on ? "1" : "0"); });
}

std::vector<JobOptionValue> job_option_values(DataState& data, std::string_view id)
{
    std::vector<JobOptionValue> values;
    for (auto const& option : JOB_OPTIONS) {
        if (option.job_id != id)
            continue;
        // Each option takes the lock on its own, so several options are not read as one snapshot.
        auto const on = data.db.with([&](Database& database) { return job_option_on(database, id, option.name); });
        values.push_back({ std::string(option.name), std::string(option.label), on });
    }
    return values;
}

Result<void> job_set_enabled(SchedulerState& state, std::string id, bool enabled)
{
    // An unknown id is refused before any write; the definition itself is not used.
    TRY(find_job_def(state, id));
    return state.data->db.with([&](Database& database) {
        // Switching on a job that is already on keeps the time of the real switch-on, which the
        // due rule compares slots with: a job never catches up on slots from while it was off.
        if (enabled)
            return database.execute("UPDATE jobs SET enabled = 1, enabled_at = (strftime('%Y-%m-%dT%H:%M:%fZ','now'))"
                                    " WHERE id = ?1 AND enabled = 0",
                id);
        // Switching off leaves enabled_at as it was. Only the next switch-on from off replaces it.
        return database.execute("UPDATE jobs SET enabled = 0 WHERE id = ?1", id);
    });
}

Result<void> job_set_schedule(SchedulerState& state, std::string id, Schedule schedule)
{
    TRY(find_job_def(state, id));
    // An invalid schedule is refused before anything is written.
    TRY(validate_schedule(schedule));
    auto const stored = schedule_to_json(schedule);
    return state.data->db.with([&](Database& database) {
        return database.execute("UPDATE jobs SET schedule_json = ?2 WHERE id = ?1", id, stored);
    });
}

Result<void> job_set_trust(SchedulerState& state, std::string id, std::string trust, std::optional<std::string> confirm_name)
{
    return store_job_trust(state, id, trust, confirm_name);
}

Result<json::OrderedJson> job_options(DataState& data, std::string id)
{
    // An id without options, known or not, gives an empty array.
    auto reply = json::OrderedJson::array();
    for (auto const& option : job_option_values(data, id))
        reply.push_back(json::OrderedJson { { "name", option.name }, { "label", option.label }, { "on", option.on } });
    return reply;
}

Result<void> job_set_option(DataState& data, std::string id, std::string name, bool on)
{
    return store_job_option(data, id, name, on);
}

}
