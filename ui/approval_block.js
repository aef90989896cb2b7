// One waiting approval of "Waiting for your OK": its head, text, editor and buttons.

import { decideButton } from './decide_guard.js';
import { button, element } from './elements.js';
import { DAY_MS, expiresInText, formatLongDateTime } from './format.js';

const LIFETIME_MS = 7 * DAY_MS;

// When a waiting approval expires: seven 24-hour days after its creation. A creation time that
// cannot be read counts as now, as the core's own clock would have set it.
export function approvalExpiresAt(approval, now = Date.now()) {
    const created = new Date(approval.createdAt).getTime();
    return (Number.isNaN(created) ? now : created) + LIFETIME_MS;
}

// The waiting list, soonest to expire first (the older one first; equal times by id).
export function byExpiry(approvals, now = Date.now()) {
    return [...approvals].sort((a, b) => approvalExpiresAt(a, now) - approvalExpiresAt(b, now) || a.id - b.id);
}

export function approvalExpiryText(approval, now = Date.now()) {
    return `#${approval.id} · ${expiresInText(approvalExpiresAt(approval, now) - now)}`;
}

// Which mail a reply answers, by that mail's date and its first words: two replies waiting for one
// person under one subject are otherwise told apart by nothing but their text, and two mails of one
// sender sent in the same second only by what they say. The reply's stored meta keeps the answered
// mail ({from, date, subject}, the date as RFC 3339 text or null) and, beside it, the first words
// of its text (`answeredMailBeginning`); replies stored before those words were kept have the date
// alone. A meta with neither, or one that cannot be read, says nothing. `options` as for the
// formatters.
export function answeredMailText(approval, options = {}) {
    let meta;
    try {
        meta = JSON.parse(approval.metaJson);
    } catch {
        return null;
    }
    const date = meta?.answeredMail?.date;
    const beginning = meta?.answeredMailBeginning;
    const dated = typeof date === 'string' && date !== '';
    const words = typeof beginning === 'string' && beginning !== '' ? `“${beginning}”` : null;
    if (dated && words !== null)
        return `In answer to the mail of ${formatLongDateTime(date, options)}: ${words}`;
    if (dated)
        return `In answer to the mail of ${formatLongDateTime(date, options)}`;
    if (words !== null)
        return `In answer to the mail ${words}`;
    return null;
}

// Enough rows for the text and one more, within 5 to 20.
function editorRows(text) {
    return Math.min(20, Math.max(5, text.split('\n').length + 1));
}

// One waiting approval. `state` outlives redraws ({editing, text, busy, error}); `act(run, onDone)`
// runs a command with the block marked busy, then reloads the card whatever the outcome;
// `decide(run, onDone)` does the same for approve and skip, unless the card ignores decisions
// just then. `locked` disables every control while the card approves several at once.
// `onSent(reply)` hears the decision's reply after "Approve and send".
export function approvalBlock(doc, approval, { jobName, picked, onPick, state, act, decide, onSent, redraw, locked }) {
    const sendable = !approval.dryRun;
    const head = element(doc, 'div', 'approval-head');
    if (sendable) {
        const box = doc.createElement('input');
        box.type = 'checkbox';
        box.checked = picked;
        box.disabled = locked;
        box.addEventListener('change', () => onPick(box.checked));
        head.append(box);
    }
    head.append(element(doc, 'strong', null, jobName));
    if (approval.dryRun)
        head.append(element(doc, 'span', 'badge', 'dry run: cannot be sent'));
    head.append(element(doc, 'span', 'meta', approvalExpiryText(approval)));

    const block = element(doc, 'div', 'approval', head);
    if (approval.toAddr !== null && approval.toAddr !== undefined)
        block.append(element(doc, 'p', 'meta', `To: ${approval.toAddr}`));
    if (approval.kind === 'email')
        block.append(element(doc, 'p', 'meta', `From: ${approval.sendsFrom ?? 'no connected mailbox it was written for'}`));
    if (approval.subject !== null && approval.subject !== undefined)
        block.append(element(doc, 'p', 'subject', approval.subject));
    const answered = answeredMailText(approval);
    if (answered !== null)
        block.append(element(doc, 'p', 'meta', answered));
    if (approval.error !== null && approval.error !== undefined)
        block.append(element(doc, 'p', 'warn', `Last attempt failed: ${approval.error}`));

    const body = approval.body ?? '';
    const buttons = [];
    const row = element(doc, 'div', 'row');
    if (state.editing) {
        const editor = doc.createElement('textarea');
        editor.value = state.text;
        editor.rows = editorRows(state.text);
        editor.disabled = locked;
        editor.addEventListener('input', () => {
            state.text = editor.value;
        });
        block.append(editor);
        buttons.push(
            button(doc, 'Save text', null, () => act(
                (call) => call('approvals_edit', { id: approval.id, body: state.text }),
                () => {
                    state.editing = false;
                })),
            button(doc, 'Cancel', null, () => {
                state.editing = false;
                state.text = body;
                redraw();
            }));
    } else {
        block.append(element(doc, 'pre', 'body', body));
        const decisionButton = (label, className, action, onDone) => decideButton(doc, label, className,
            () => decide((call) => call('approvals_decide', { id: approval.id, action }), onDone));
        if (sendable)
            buttons.push(decisionButton(state.busy ? 'Sending…' : 'Approve and send', 'primary', 'approve', onSent));
        buttons.push(
            button(doc, 'Edit', null, () => {
                state.editing = true;
                redraw();
            }),
            decisionButton('Skip', null, 'skip'));
    }
    for (const node of buttons) {
        node.disabled = state.busy || locked;
        row.append(node);
    }
    block.append(row);
    if (state.error !== null)
        block.append(element(doc, 'p', 'error', state.error));
    return block;
}
