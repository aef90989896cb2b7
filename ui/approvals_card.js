// The card "Waiting for your OK".

import { approvalBlock, byExpiry } from './approval_block.js';
import { decideButton, decideGuard } from './decide_guard.js';
import { button, element, option } from './elements.js';
import { formatShortDateTime } from './format.js';

const APPROVAL_STATUS_WORDS = new Map([
    ['sending', 'Sending'],
    ['sent', 'Sent'],
    ['rejected', 'Skipped'],
    ['expired', 'Expired'],
]);

const DECIDED_VIA_WORDS = new Map([
    ['app', 'in the app'],
    ['phone', 'on your phone'],
    ['trust-rule', 'automatically'],
]);

// The list's children in order, moving only nodes that are out of place, so a block being edited
// keeps its text area (and the focus in it) across reloads.
function placeInOrder(container, nodes) {
    for (const child of [...container.children]) {
        if (!nodes.includes(child))
            child.remove();
    }
    nodes.forEach((node, index) => {
        if (container.children[index] !== node)
            container.insertBefore(node, container.children[index] ?? null);
    });
}

function decidedRow(doc, approval, jobName) {
    const what = approval.subject ?? approval.toAddr ?? approval.kind;
    const summary = element(doc, 'td', null, `${jobName(approval.jobId)}: ${what}`);
    if (approval.decidedVia !== null && approval.decidedVia !== undefined) {
        const channel = DECIDED_VIA_WORDS.get(approval.decidedVia) ?? approval.decidedVia;
        summary.append(element(doc, 'span', 'meta', ` (${channel})`));
    }
    // A withdrawn item is stored as expired; the core says that it was withdrawn, and why.
    const withdrawn = typeof approval.withdrawn === 'string';
    if (withdrawn)
        summary.append(element(doc, 'div', 'meta', approval.withdrawn));
    const word = withdrawn ? 'Withdrawn' : APPROVAL_STATUS_WORDS.get(approval.status) ?? approval.status;
    return element(doc, 'tr', null,
        element(doc, 'td', 'nowrap', formatShortDateTime(approval.decidedAt ?? approval.createdAt)),
        element(doc, 'td', 'nowrap', word),
        summary);
}

// The line after "Approve and send" took an approval out: only a reply that says it was sent.
function sentText(approval) {
    if (approval?.status !== 'sent')
        return null;
    return approval.toAddr ? `#${approval.id} was sent to ${approval.toAddr}.` : `#${approval.id} was sent.`;
}

// "Waiting for your OK": the waiting approvals of all jobs or one, soonest to expire first, each
// approved, edited or skipped on its own or several approved at once, and the recently decided ones.
export function approvalsCard(doc, view) {
    let waiting = [];
    let decided = [];
    let jobs = [];
    let filter = '';
    let picked = new Set();
    let error = null;
    // What the last "Approve and send" sent: the block leaves the list, this line says where it went.
    let sentNote = null;
    let decidedOpen = false;
    // While several are approved at once: {replied, total}, the replies counted so far.
    let batch = null;
    // Per approval id: its block's state and element, kept while the approval waits.
    const blocks = new Map();
    const root = element(doc, 'div', 'card');
    // Approve, skip and approve-selected: one at a time, and not while the list is still moving.
    const guard = decideGuard(view, root);

    const headSlot = element(doc, 'h2');
    const filterSelect = doc.createElement('select');
    const controlsSlot = element(doc, 'div', 'row', filterSelect);
    const emptySlot = element(doc, 'div');
    const listSlot = element(doc, 'div');
    const errorSlot = element(doc, 'div');
    const sentSlot = element(doc, 'div');
    const decidedSlot = element(doc, 'div');

    const jobName = (id) => jobs.find((job) => job.id === id)?.name ?? id;
    const sendable = () => waiting.filter((approval) => !approval.dryRun);

    function drawFilter() {
        filterSelect.replaceChildren(option(doc, '', 'All jobs'), ...jobs.map((job) => option(doc, job.id, job.name)));
        filterSelect.value = filter;
    }

    function drawHead() {
        headSlot.replaceChildren(doc.createTextNode('Waiting for your OK '));
        if (waiting.length > 0)
            headSlot.append(element(doc, 'span', 'count', String(waiting.length)));
    }

    function drawControls() {
        const candidates = sendable();
        const running = batch !== null;
        filterSelect.disabled = running;
        const nodes = [filterSelect];
        // While a batch runs its controls stay, disabled, however few are left waiting meanwhile.
        if (running || candidates.length >= 2) {
            const allPicked = candidates.every((approval) => picked.has(approval.id));
            const pickAll = button(doc, allPicked ? 'Select none' : 'Select all', 'link', () => {
                picked = allPicked ? new Set() : new Set(candidates.map((approval) => approval.id));
                draw();
            });
            let label = picked.size > 0 ? `Approve ${picked.size} selected` : 'Approve selected';
            if (running)
                label = `Sending ${Math.min(batch.replied + 1, batch.total)} of ${batch.total}…`;
            const approveMany = decideButton(doc, label, 'primary', () => guard.run(approvePicked));
            pickAll.disabled = running;
            approveMany.disabled = running || picked.size === 0;
            nodes.push(pickAll, approveMany);
        }
        controlsSlot.replaceChildren(...nodes);
    }

    function drawList() {
        emptySlot.replaceChildren();
        if (waiting.length === 0) {
            emptySlot.append(element(doc, 'p', 'meta', 'Nothing is waiting. When a job wants to send something, it '
                + 'appears here (and on your phone, if you set one up).'));
        }
        const nodes = waiting.map((approval) => {
            let entry = blocks.get(approval.id);
            if (!entry) {
                entry = { state: { editing: false, text: approval.body ?? '', busy: false, error: null }, key: null, node: null };
                blocks.set(approval.id, entry);
            }
            // Rebuilt only when the approval or its block changed: a block being edited keeps its text area.
            const locked = batch !== null;
            const key = JSON.stringify([approval, picked.has(approval.id), entry.state, jobName(approval.jobId), locked]);
            if (entry.key !== key) {
                entry.key = key;
                entry.node = approvalBlock(doc, approval, {
                    jobName: jobName(approval.jobId),
                    picked: picked.has(approval.id),
                    onPick: (on) => {
                        if (on)
                            picked.add(approval.id);
                        else
                            picked.delete(approval.id);
                        draw();
                    },
                    state: entry.state,
                    act: (run, onDone) => act(entry.state, run, onDone),
                    decide: (run, onDone) => guard.run(() => act(entry.state, run, onDone)),
                    onSent: (sent) => {
                        sentNote = sentText(sent);
                    },
                    redraw: draw,
                    locked,
                });
            }
            return entry.node;
        });
        placeInOrder(listSlot, nodes);
    }

    function drawError() {
        errorSlot.replaceChildren();
        if (error !== null)
            errorSlot.append(element(doc, 'p', 'error pre', error));
        sentSlot.replaceChildren();
        if (sentNote !== null)
            sentSlot.append(element(doc, 'p', 'ok', sentNote));
    }

    function drawDecided() {
        const toggle = button(doc, decidedOpen ? 'Hide decided' : 'Recently decided', 'link', () => {
            decidedOpen = !decidedOpen;
            drawDecided();
        });
        decidedSlot.replaceChildren(toggle);
        if (decidedOpen) {
            decidedSlot.append(element(doc, 'table', 'runs',
                element(doc, 'tbody', null, ...decided.map((approval) => decidedRow(doc, approval, jobName)))));
        }
    }

    function draw() {
        drawHead();
        drawControls();
        drawList();
        drawError();
        drawDecided();
    }

    async function load() {
        const job = filter === '' ? null : filter;
        try {
            const pending = await view.call('approvals_list', { status: 'pending', job });
            const recent = await view.call('approvals_list', { status: null, job });
            const shown = JSON.stringify(waiting);
            waiting = byExpiry(Array.isArray(pending) ? pending : []);
            // A list drawn differently may have put another draft's buttons under the pointer.
            if (JSON.stringify(waiting) !== shown)
                guard.settle();
            decided = (Array.isArray(recent) ? recent : []).filter((approval) => approval.status !== 'pending').slice(0, 20);
            const ids = new Set(waiting.map((approval) => approval.id));
            for (const id of blocks.keys()) {
                if (!ids.has(id))
                    blocks.delete(id);
            }
            picked = new Set([...picked].filter((id) => ids.has(id)));
        } catch (text) {
            error = String(text);
        }
        draw();
    }

    async function act(state, run, onDone) {
        state.busy = true;
        state.error = null;
        sentNote = null;
        draw();
        try {
            const reply = await run((cmd, args) => view.call(cmd, args));
            onDone?.(reply);
        } catch (text) {
            state.error = String(text);
        }
        state.busy = false;
        await load();
    }

    // One approvals_decide after another, so the card can count them; each failure becomes a line
    // "#{id}: {error}". The picked ids are taken at the press: reloads meanwhile change nothing.
    async function approvePicked() {
        const ids = waiting.map((approval) => approval.id).filter((id) => picked.has(id));
        error = null;
        sentNote = null;
        batch = { replied: 0, total: ids.length };
        draw();
        const lines = [];
        for (const id of ids) {
            try {
                await view.call('approvals_decide', { id, action: 'approve' });
            } catch (text) {
                lines.push(`#${id}: ${text}`);
            }
            batch.replied += 1;
            drawControls();
        }
        error = lines.length > 0 ? lines.join('\n') : null;
        picked = new Set();
        await load();
        batch = null;
        draw();
    }

    let stopTimer = () => {};
    function startLoading() {
        stopTimer();
        load();
        stopTimer = view.every(10000, load);
    }

    filterSelect.addEventListener('change', () => {
        filter = filterSelect.value;
        startLoading();
    });

    // A run that ended may have proposed something, or retired its dry run's drafts.
    view.whenChanged('run-finished', load);

    drawFilter();
    draw();
    view.call('jobs_list').then((list) => {
        jobs = Array.isArray(list) ? list.filter((job) => job && typeof job.id === 'string') : [];
        drawFilter();
        draw();
    }, () => {});
    startLoading();

    root.append(headSlot, controlsSlot, emptySlot, listSlot, sentSlot, errorSlot, decidedSlot);
    return root;
}
