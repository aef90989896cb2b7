// The wizard's "See it work": a dry run of inbox triage on the last two days of mail, then its
// summary, its digest and the first replies it would have drafted.

import { button, element } from './elements.js';
import { TRIAGE_JOB, readTriageJob } from './wizard_triage_job.js';

export const DRY_RUN_POLL_MS = 1500;
export const DRY_RUN_LIMIT_MS = 300 * 1000;
// How many of the newest runs each look reads. The run asked for is the first dry run after the
// noted one; a scheduled run may start once it has ended, so the newest run alone is not enough.
export const DRY_RUN_LOOKBACK = 10;
const DRAFTS_SHOWN = 2;

export const TOO_LONG = 'This is taking longer than five minutes. It keeps going in the background; its result will be under Jobs.';
export const NO_MAIL = 'No mail in the last 48 hours, so there is nothing to sort yet.';

// What becomes of drafts like the ones shown when the job runs for real, by its trust level; each
// says what that level's label on "Switch on" says (format.js).
const REAL_RUN_LINES = new Map([
    ['ask', 'When it runs for real, drafts like these wait for your OK before anything goes out.'],
    ['ask-new', 'When it runs for real, drafts to people it has written to before go out without asking; '
        + 'the others wait for your OK.'],
    ['auto', 'When it runs for real, drafts like these go out without asking.'],
]);
// A trust the page could not read (a failed list, no entry, a level it has no words for) may be
// any of them: promising that drafts wait could be false, so the line points to the setting instead.
const TRUST_UNREAD = 'When it runs for real, whether drafts like these wait for your OK depends on its '
    + 'Replies setting on the next step.';

function realRunLine(trust) {
    return REAL_RUN_LINES.get(trust) ?? TRUST_UNREAD;
}

const Label = Object.freeze({
    idle: 'Read my last two days',
    running: 'Reading your mail…',
    ended: 'Run it again',
});

const newestRunId = (runs) => (Array.isArray(runs) && typeof runs[0]?.id === 'number' ? runs[0].id : 0);

// The dry run this press started: the oldest dry run above the noted id. Runs come newest first.
export function pressedRun(runs, notedId) {
    const later = (Array.isArray(runs) ? runs : []).filter((run) => run.dryRun === true && run.id > notedId);
    return later.length === 0 ? null : later[later.length - 1];
}

// The drafts of the digest's first mails: the job drafts in the order its digest lists the mails
// (only mails that need the person get one), so the run's approvals oldest first (lowest id; the
// list comes newest first), at most two.
export function runDrafts(approvals, runId) {
    return (Array.isArray(approvals) ? approvals : []).filter((approval) => approval.runId === runId)
        .sort((a, b) => a.id - b.id).slice(0, DRAFTS_SHOWN);
}

function draftBlock(doc, draft) {
    const block = element(doc, 'div', 'approval', element(doc, 'p', 'meta', `To ${draft.toAddr ?? ''}`));
    if (draft.subject)
        block.append(element(doc, 'div', 'subject', draft.subject));
    block.append(element(doc, 'pre', 'pre body', draft.body ?? ''));
    return block;
}

// The step's card. `view` is the step's own: leaving the step closes it, which stops the waiting
// silently while the run itself goes on.
export function seeItWorkStep(doc, view) {
    // idle, running, done or failed; `run` is the finished run, `error` a failed call's text.
    let state = 'idle';
    let run = null;
    let digest = null;
    let drafts = [];
    // The job's trust level as read with the finished run; undefined when it could not be read.
    let trust;
    let error = null;
    // Each press counts up, so the replies of an earlier press (or of a wait that ran out) draw nothing.
    let press = 0;
    let stopPoll = () => {};
    let stopDeadline = () => {};

    const action = button(doc, Label.idle, 'primary', start);
    const resultSlot = element(doc, 'div');

    function draw() {
        action.disabled = state === 'running';
        action.replaceChildren(doc.createTextNode(state === 'running' ? Label.running : state === 'idle' ? Label.idle : Label.ended));
        const parts = [];
        if (state === 'done') {
            parts.push(element(doc, 'p', 'ok', run.summary ?? ''));
            parts.push(digest ? element(doc, 'pre', 'pre digest', digest) : element(doc, 'p', 'meta', NO_MAIL));
            if (drafts.length > 0) {
                parts.push(element(doc, 'h3', null, 'Replies it would have drafted for you'),
                    ...drafts.map((draft) => draftBlock(doc, draft)),
                    element(doc, 'p', 'meta', realRunLine(trust)));
            }
        } else if (state === 'failed' && run !== null) {
            parts.push(element(doc, 'p', 'error', run.error || run.summary || 'The run did not finish.'));
        }
        if (error !== null)
            parts.push(element(doc, 'p', 'error', error));
        resultSlot.replaceChildren(...parts);
    }

    function stopWaiting() {
        stopPoll();
        stopDeadline();
        stopPoll = () => {};
        stopDeadline = () => {};
    }

    // Ends this press as failed; a later press has taken over when `mine` is not the current one.
    function fail(mine, text) {
        if (mine !== press || state !== 'running')
            return;
        stopWaiting();
        state = 'failed';
        error = text;
        draw();
    }

    async function show(mine, finished) {
        if (finished.status !== 'ok') {
            run = finished;
            state = 'failed';
            draw();
            return;
        }
        // The trust is read now rather than when the step opened, so the line says what holds when
        // the person reads it. A failed read costs only that line its promise, not the run's result.
        const [text, approvals, readTrust] = await Promise.all([
            view.call('job_run_digest', { runId: finished.id }),
            view.call('approvals_list', { status: null, job: TRIAGE_JOB }),
            readTriageJob(view).then((job) => job?.trust, () => undefined),
        ]);
        if (mine !== press || state !== 'running')
            return;
        run = finished;
        digest = typeof text === 'string' && text !== '' ? text : null;
        drafts = runDrafts(approvals, finished.id);
        trust = readTrust;
        state = 'done';
        draw();
    }

    function look(mine, notedId) {
        view.call('job_runs', { id: TRIAGE_JOB, limit: DRY_RUN_LOOKBACK }).then((runs) => {
            if (mine !== press || state !== 'running')
                return null;
            const found = pressedRun(runs, notedId);
            if (found === null || !found.finishedAt) {
                stopPoll = view.after(DRY_RUN_POLL_MS, () => look(mine, notedId));
                return null;
            }
            stopWaiting();
            return show(mine, found);
        }).catch((text) => fail(mine, text));
    }

    async function start() {
        stopWaiting();
        const mine = ++press;
        state = 'running';
        run = null;
        digest = null;
        drafts = [];
        error = null;
        draw();
        try {
            const notedId = newestRunId(await view.call('job_runs', { id: TRIAGE_JOB, limit: 1 }));
            // As the first run: after real runs a dry run would read only the mail that came
            // since the last of them, not the two days the step promises.
            await view.call('job_run_now', { id: TRIAGE_JOB, dryRun: true, asFirstRun: true });
            stopDeadline = view.after(DRY_RUN_LIMIT_MS, () => fail(mine, TOO_LONG));
            stopPoll = view.after(DRY_RUN_POLL_MS, () => look(mine, notedId));
        } catch (text) {
            fail(mine, text);
        }
    }

    draw();
    return element(doc, 'div', 'card',
        element(doc, 'h2', null, 'See it work'),
        element(doc, 'p', 'meta', 'Welkinor reads the last 48 hours of your inbox, sorts each mail and drafts the replies '
            + 'that need you. This is a dry run: nothing is sent, moved or marked read.'),
        element(doc, 'div', 'row', action),
        resultSlot);
}
