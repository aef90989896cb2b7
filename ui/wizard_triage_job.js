// Inbox triage, the job the wizard sets up. Its last two steps read it from the job list in this
// one way, so what "See it work" says about sending and the trust "Switch on" shows come from the
// same entry.

export const TRIAGE_JOB = 'inbox-triage';

// The job's entry in the job list, or undefined when the list has none; a failed call rejects.
export function readTriageJob(view) {
    return view.call('jobs_list').then((jobs) => (Array.isArray(jobs) ? jobs : []).find((entry) => entry.id === TRIAGE_JOB));
}
