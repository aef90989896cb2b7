// The card "Jobs".

import { element } from './elements.js';
import { jobBlock } from './job_block.js';

const JOBS_POLL_RUNNING_MS = 2000;
const JOBS_POLL_IDLE_MS = 15000;

// The last run of each job as a read saw it: a run that ended since the read before changes it.
const lastRunKey = (job) => (job.lastRun ? `${job.lastRun.id}:${job.lastRun.status}` : '');
const hasFinishedRun = (job) => job.running !== true && job.lastRun != null && job.lastRun.status !== 'running';

// "Jobs": every job with its switch, schedule, trust level, options, runs and digests. The list
// is read often while a job runs, so a run's end shows soon, and seldom otherwise. A run that
// ended is reported to the page ("run-finished"): it may have proposed mail and spent on the AI.
export function jobsCard(doc, view) {
    const blocks = new Map();
    // Per job id, its last run as the previous read saw it; none before the first read.
    let seenRuns = null;
    let anyRunning = false;
    let stopPolling = () => {};
    const poll = () => {
        stopPolling();
        stopPolling = view.every(anyRunning ? JOBS_POLL_RUNNING_MS : JOBS_POLL_IDLE_MS, load);
    };
    const listSlot = element(doc, 'div');
    const errorSlot = element(doc, 'div');

    function load() {
        return view.call('jobs_list').then((jobs) => {
            const list = Array.isArray(jobs) ? jobs : [];
            const finished = seenRuns !== null
                && list.some((job) => hasFinishedRun(job) && seenRuns.get(job.id) !== lastRunKey(job));
            seenRuns = new Map(list.map((job) => [job.id, lastRunKey(job)]));
            const running = list.some((job) => job.running === true);
            if (running !== anyRunning) {
                anyRunning = running;
                poll();
            }
            const shown = list.map((job) => {
                const block = blocks.get(job.id);
                if (block) {
                    block.update(job);
                    return block;
                }
                const made = jobBlock(doc, view, job, load);
                blocks.set(job.id, made);
                return made;
            });
            listSlot.replaceChildren(...shown.map((block) => block.node));
            if (finished)
                view.changed('run-finished');
        }, (text) => errorSlot.replaceChildren(element(doc, 'p', 'error', text)));
    }

    load();
    poll();
    return element(doc, 'div', 'card', element(doc, 'h2', null, 'Jobs'),
        element(doc, 'p', 'meta', 'Each job runs on its own timetable while Welkinor is open or in the tray. '
            + 'A dry run does everything except send.'),
        listSlot, errorSlot);
}
