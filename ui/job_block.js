// One job of the Jobs card: its switch, schedule, trust level, options, last run, digest and
// history.

import { button, element } from './elements.js';
import { formatLongDateTime, runStatusLabel, scheduleText } from './format.js';
import { scheduleEditor } from './schedule_editor.js';
import { trustSelector } from './trust_selector.js';

const HISTORY_LIMIT = 10;

function runLineClass(status) {
    if (status === 'ok')
        return 'ok';
    return status === 'paused' ? 'warn-text' : 'error';
}

function runCounts(doc, run) {
    if (!(run.items > 0) && !(run.proposals > 0))
        return [];
    const proposed = run.proposals > 0 ? `, ${run.proposals} proposed` : '';
    return [element(doc, 'span', 'meta', ` (${run.items} looked at${proposed})`)];
}

function runHistoryTable(doc, runs) {
    if (runs.length === 0)
        return element(doc, 'table', 'runs', element(doc, 'tr', null, element(doc, 'td', 'meta', 'No runs yet.')));
    return element(doc, 'table', 'runs', ...runs.map((run) => element(doc, 'tr', null,
        element(doc, 'td', 'nowrap', formatLongDateTime(run.startedAt)),
        element(doc, 'td', 'nowrap', runStatusLabel(run.status), run.dryRun ? ' · dry' : ''),
        element(doc, 'td', null, run.summary ?? run.error ?? '', ...runCounts(doc, run)))));
}

function jobOptions(doc, view, jobId) {
    const slot = element(doc, 'div');
    const listSlot = element(doc, 'div');
    const errorSlot = element(doc, 'div');
    slot.append(listSlot, errorSlot);
    const showError = (text) => errorSlot.replaceChildren(element(doc, 'p', 'error', text));
    function load() {
        view.call('job_options', { id: jobId }).then((options) => {
            listSlot.replaceChildren(...(Array.isArray(options) ? options : []).map((option) => {
                const box = doc.createElement('input');
                box.type = 'checkbox';
                box.checked = option.on === true;
                box.addEventListener('change', () => {
                    view.call('job_set_option', { id: jobId, name: option.name, on: box.checked })
                        .then(() => errorSlot.replaceChildren(), showError)
                        .then(load);
                });
                return element(doc, 'label', 'field-inline', box, ' ', option.label);
            }));
        }, showError);
    }
    load();
    return slot;
}

// One job. The block lives across reloads of the list and redraws only the parts a reply
// changes, so an open editor, confirmation or history keeps what the person typed or opened.
export function jobBlock(doc, view, first, reload) {
    let job = first;
    let editorOpen = false;
    let historyOpen = false;
    let runs = null;
    let historyKey = null;
    let digestFor = null;

    const errorSlot = element(doc, 'div');
    const clearError = () => errorSlot.replaceChildren();
    const showError = (text) => errorSlot.replaceChildren(element(doc, 'p', 'error', text));
    // Clears the block's error line first and reads the list again after success.
    const act = (cmd, args) => {
        clearError();
        return view.call(cmd, { id: job.id, ...args }).then(reload, showError);
    };

    const enabledBox = doc.createElement('input');
    enabledBox.type = 'checkbox';
    const switchWord = element(doc, 'span');
    enabledBox.addEventListener('change', () => act('job_set_enabled', { enabled: enabledBox.checked }));
    const head = element(doc, 'div', 'job-head',
        element(doc, 'div', null, element(doc, 'strong', null, job.name), element(doc, 'p', 'meta', job.description)),
        element(doc, 'label', 'switch', enabledBox, switchWord));

    const scheduleSlot = element(doc, 'div');
    const editorSlot = element(doc, 'div');
    const trust = job.connectors?.length > 0 ? trustSelector(doc, view, job, reload) : null;
    const lastRunSlot = element(doc, 'div');
    const digestSlot = element(doc, 'div');
    const runNow = button(doc, 'Run now', null, () => act('job_run_now', { dryRun: false }));
    const dryRunNow = button(doc, 'Dry run now', null, () => act('job_run_now', { dryRun: true }));
    const historyButton = button(doc, 'History', 'link', () => {
        historyOpen = !historyOpen;
        historyKey = null;
        drawHistory();
    });
    const historySlot = element(doc, 'div');

    let changeButton = null;
    function setEditorOpen(open) {
        editorOpen = open;
        drawEditor();
        drawSchedule();
    }

    function drawSchedule() {
        const change = button(doc, editorOpen ? 'close' : 'change', 'link', () => setEditorOpen(!editorOpen));
        changeButton = change;
        const next = job.enabled && job.nextRunAt ? [` · next ${formatLongDateTime(job.nextRunAt)}`] : [];
        scheduleSlot.replaceChildren(element(doc, 'p', 'meta', scheduleText(job.schedule), ' ', change, ...next));
    }

    function drawEditor() {
        if (!editorOpen) {
            editorSlot.replaceChildren();
            return;
        }
        // A refusal stays in the open editor, beside the values it names.
        const editor = scheduleEditor(doc, job.schedule, {
            onSave: (schedule) => {
                clearError();
                return view.call('job_set_schedule', { id: job.id, schedule }).then(() => {
                    setEditorOpen(false);
                    reload();
                });
            },
            onClose: () => {
                setEditorOpen(false);
                changeButton.focus?.();
            },
        });
        editorSlot.replaceChildren(editor.node);
        editor.focus();
    }

    function drawLastRun() {
        const run = job.lastRun;
        if (job.running) {
            lastRunSlot.replaceChildren(element(doc, 'p', 'meta', 'Running now…'));
            digestSlot.replaceChildren();
            digestFor = null;
            return;
        }
        if (!run) {
            lastRunSlot.replaceChildren();
            digestSlot.replaceChildren();
            digestFor = null;
            return;
        }
        lastRunSlot.replaceChildren(element(doc, 'p', runLineClass(run.status),
            runStatusLabel(run.status), run.dryRun ? ' (dry run)' : '', ' ', formatLongDateTime(run.startedAt),
            ': ', run.summary ?? run.error ?? ''));
        if (digestFor === run.id)
            return;
        digestFor = run.id;
        digestSlot.replaceChildren();
        view.call('job_run_digest', { runId: run.id }).then((text) => {
            if (digestFor === run.id && typeof text === 'string')
                digestSlot.replaceChildren(element(doc, 'pre', 'digest', text));
        }, () => {});
    }

    function drawHistory() {
        historyButton.replaceChildren(doc.createTextNode(historyOpen ? 'Hide history' : 'History'));
        if (!historyOpen) {
            historySlot.replaceChildren();
            return;
        }
        const key = `${job.lastRun?.id}:${job.lastRun?.status}`;
        if (runs !== null)
            historySlot.replaceChildren(runHistoryTable(doc, runs));
        if (key === historyKey)
            return;
        historyKey = key;
        view.call('job_runs', { id: job.id, limit: HISTORY_LIMIT }).then((list) => {
            runs = Array.isArray(list) ? list : [];
            if (historyOpen)
                historySlot.replaceChildren(runHistoryTable(doc, runs));
        }, () => {});
    }

    function draw() {
        enabledBox.checked = job.enabled === true;
        switchWord.replaceChildren(doc.createTextNode(job.enabled ? 'On' : 'Off'));
        drawSchedule();
        trust?.update(job);
        drawLastRun();
        runNow.disabled = job.running === true;
        dryRunNow.disabled = job.running === true;
        drawHistory();
    }

    draw();
    return {
        node: element(doc, 'div', 'job', head, scheduleSlot, editorSlot, ...(trust ? [trust.node] : []),
            jobOptions(doc, view, job.id), lastRunSlot, digestSlot,
            element(doc, 'div', 'row', runNow, dryRunNow, historyButton), errorSlot, historySlot),
        update(next) {
            job = next;
            draw();
        },
    };
}
