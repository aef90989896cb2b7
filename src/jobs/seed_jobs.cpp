#include "jobs/seed_jobs.h"

#include "jobs/schedule.h"

namespace welkinor {

void seed_jobs(SchedulerState& state)
{
    state.data->db.with([&](Database& db) {
        for (auto const& [id, job] : state.jobs) {
            // A failed insert leaves that job without a row until the next start; the others go on.
            (void)db.execute("INSERT OR IGNORE INTO jobs(id, schedule_json, trust) VALUES (?1, ?2, ?3)", id,
                schedule_to_json(job->default_schedule), job->default_trust);
        }
        // A run still `running` now belongs to a process that has ended.
        (void)db.execute("UPDATE runs SET status = 'failed', finished_at = (strftime('%Y-%m-%dT%H:%M:%fZ','now')),\n"
                         "                 error = 'Welkinor was closed or stopped during this run.' WHERE status = 'running'");
    });
}

}
