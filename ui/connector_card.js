// The card "Claude connector": what assistants on this computer may do through the local MCP
// endpoint, and, while it runs, how to set one up (the desktop extension, the Claude Code command,
// the address and key for any other client) and which clients have connected.
//
// The card reads mcp_status when it is shown, every 5 s and after each of its actions; it is drawn
// with the first reply. Its parts are made once and filled from every status, so a reading never
// takes the focus, an open select or a "Copied" label from the person.

import { copyButton } from './clipboard.js';
import { confirmDialog } from './confirm.js';
import { button, element, labelledField, selectOf } from './elements.js';
import { latestReads } from './latest_reads.js';

export const CONNECTOR_POLL_MS = 5000;
export const HIDDEN_KEY = '••••';
export const NEW_KEY_QUESTION = 'Make a new key? Assistants set up with the old one stop working until you set them up again.';

const MODES = [
    ['off', 'Nothing: switched off'],
    ['read', 'Read: jobs, history, waiting items'],
    ['ask', 'Read, and ask to change (run, approve, skip, edit)'],
];

// Whether the key shows in the card's texts.
export const KeyView = Object.freeze({ Hidden: 'hidden', Shown: 'shown' });

// `text` with every occurrence of `key` replaced by HIDDEN_KEY while the key is hidden.
export function maskKey(text, key, keyView) {
    if (keyView === KeyView.Shown || typeof key !== 'string' || key === '')
        return String(text ?? '');
    return String(text ?? '').split(key).join(HIDDEN_KEY);
}

export function clientsText(clients) {
    const names = Array.isArray(clients) ? clients : [];
    if (names.length === 0)
        return 'No assistant has connected yet.';
    return `Connected since Welkinor started: ${names.join(', ')}.`;
}

export function installedNote(path) {
    return `Saved ${path}. Claude Desktop should show its install dialog; if not, open that file.`;
}

// The part shown while the endpoint runs. `ctx` gives { doc, view, act(command, args, onSuccess),
// current() } where current() is the status last shown.
function runningSection(ctx) {
    const { doc, view, act, current } = ctx;
    let keyView = KeyView.Hidden;

    const install = button(doc, 'Add to Claude Desktop', null, () => {
        act('mcp_install_claude', {}, (path) => ctx.showNote(installedNote(path)));
    });
    const command = element(doc, 'code', 'command');
    const address = element(doc, 'span', 'meta');
    const showKey = button(doc, 'Show key', null, () => {
        keyView = keyView === KeyView.Hidden ? KeyView.Shown : KeyView.Hidden;
        fill(current());
    });
    const newKey = button(doc, 'New key', null, () => {
        if (confirmDialog(NEW_KEY_QUESTION))
            act('mcp_new_key');
    });
    const clients = element(doc, 'p', 'meta');

    const node = element(doc, 'div', null,
        element(doc, 'h3', null, 'Claude Desktop'),
        element(doc, 'div', 'row', install,
            element(doc, 'span', 'meta', 'Saves "Welkinor for Claude.mcpb" to Downloads and opens it.')),
        element(doc, 'h3', null, 'Claude Code'),
        element(doc, 'div', 'row', command, copyButton(doc, view, 'Copy command', () => current().claudeCode)),
        element(doc, 'h3', null, 'Other assistants (MCP over HTTP)'),
        element(doc, 'div', 'row', address,
            copyButton(doc, view, 'Copy settings', () => current().httpConfig), showKey, newKey),
        clients);

    function fill(status) {
        const key = status.key;
        command.replaceChildren(doc.createTextNode(maskKey(status.claudeCode, key, keyView)));
        address.replaceChildren(doc.createTextNode(
            `Address ${status.url}, header Authorization: Bearer ${keyView === KeyView.Shown ? key : HIDDEN_KEY}`));
        showKey.replaceChildren(doc.createTextNode(keyView === KeyView.Shown ? 'Hide key' : 'Show key'));
        clients.replaceChildren(doc.createTextNode(clientsText(status.clients)));
    }

    return { node, fill };
}

export function connectorCard(doc, view) {
    const slot = element(doc, 'div');
    const portSlot = element(doc, 'span');
    const runningSlot = element(doc, 'div');
    const statusErrorSlot = element(doc, 'div');
    const noteSlot = element(doc, 'div');
    const errorSlot = element(doc, 'div');
    const showError = (text) => errorSlot.replaceChildren(element(doc, 'p', 'error', String(text)));

    let status = null;
    let configuring = false;

    const mode = selectOf(doc, MODES, 'off');
    mode.addEventListener('change', () => {
        // While the change is under way the select keeps the person's choice: a reading that
        // started before it would otherwise put the old mode back.
        configuring = true;
        mode.disabled = true;
        act('mcp_configure', { mode: mode.value }).finally(() => {
            configuring = false;
            mode.disabled = false;
            if (status !== null)
                mode.value = status.mode;
        });
    });

    const ctx = {
        doc,
        view,
        act,
        current: () => status,
        showNote: (text) => noteSlot.replaceChildren(element(doc, 'p', 'ok', text)),
    };
    const running = runningSection(ctx);

    function show(next) {
        status = next;
        if (!configuring)
            mode.value = next.mode;
        const isRunning = next.running === true;
        portSlot.replaceChildren(...(isRunning ? [element(doc, 'span', 'ok', `Running on this computer, port ${next.port}.`)] : []));
        if (isRunning)
            running.fill(next);
        if (isRunning !== (runningSlot.children.length > 0))
            runningSlot.replaceChildren(...(isRunning ? [running.node] : []));
        statusErrorSlot.replaceChildren(...(next.error != null ? [element(doc, 'p', 'error', String(next.error))] : []));
    }

    function draw(next) {
        if (status === null) {
            // The card is drawn with the first reply; until then it takes no space.
            slot.replaceChildren(element(doc, 'div', 'card',
                element(doc, 'h2', null, 'Claude connector'),
                element(doc, 'p', 'meta', 'Let your own Claude (Claude Desktop, Claude Code or another assistant that '
                    + 'speaks MCP) see your jobs and what waits for you, and, if you allow it, act on them. It runs on this '
                    + 'computer only. Every change waits for you to press Allow here.'),
                element(doc, 'div', 'row', labelledField(doc, 'field inline', 'Assistants may', mode), portSlot),
                runningSlot, statusErrorSlot, noteSlot, errorSlot));
        }
        show(next);
    }

    const read = latestReads(view, 'mcp_status', {
        onReply: (next) => {
            if (next !== null && typeof next === 'object')
                draw(next);
        },
        onFailure: (text) => {
            // Before the first reply there is no card to show the failure in.
            if (status !== null)
                showError(text);
        },
    });

    // One action of the card: its error and note are cleared, the command runs, a failure goes to
    // the error line, `onSuccess` gets the reply, and the status is read again either way.
    async function act(command, args = {}, onSuccess = () => {}) {
        errorSlot.replaceChildren();
        noteSlot.replaceChildren();
        try {
            onSuccess(await view.call(command, args));
        } catch (failure) {
            showError(failure);
        }
        await read();
    }

    read();
    view.every(CONNECTOR_POLL_MS, read);
    return slot;
}
