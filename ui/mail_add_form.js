// The form that adds a mailbox: the choice of provider, then that provider's panel.

import { button, closeOnEscape, element, labelledField, selectOf, submitOnEnter, textInput, webLink } from './elements.js';
import { showAnswer } from './keep_in_place.js';
import { mailReportText } from './mail_report.js';

const MAIL_SECURITY_CHOICES = [['tls', 'TLS'], ['starttls', 'STARTTLS'], ['plain', 'None (this computer only)']];
const OTHER_MAIL_PRESET = 'other';
export const MICROSOFT_SIGN_IN = 'microsoft';

// The usual port of each secure kind, per server: switching the kind moves the other kind's usual
// port to this one's, and leaves any other port as typed.
const IMAP_PORTS = { tls: 993, starttls: 143 };
const SMTP_PORTS = { tls: 465, starttls: 587 };

// Which server a failed mailbox test names: "imap", "smtp" or null. A failure to reach a server
// or to sign in to it names it as "IMAP server {host}:{port}: …" (an IPv6 host in brackets); a
// time limit that ran out names it in its phase ("connecting to IMAP", "signing in to SMTP").
export function failedMailServer(text) {
    const named = /\b(IMAP|SMTP) server .*:\d+: /.exec(text) ?? /\((?:connecting to|signing in to) (IMAP|SMTP)\)/.exec(text);
    return named ? named[1].toLowerCase() : null;
}

// One server block of the "other" preset: host, port and security. The outer label names the
// host; the port and the security carry their own names. `mark(on)` marks the block as the one
// the last failure names.
function mailServerBlock(doc, label, placeholder, ports) {
    const host = textInput(doc, 'text', placeholder);
    const portInput = textInput(doc, 'number');
    portInput.className = 'port';
    portInput.value = String(ports.tls);
    portInput.setAttribute('aria-label', `${label} port`);
    const security = selectOf(doc, MAIL_SECURITY_CHOICES, 'tls');
    security.setAttribute('aria-label', `${label} security`);
    security.addEventListener('change', () => {
        const other = security.value === 'tls' ? 'starttls' : 'tls';
        if (security.value in ports && Number(portInput.value) === ports[other])
            portInput.value = String(ports[security.value]);
    });
    const field = labelledField(doc, 'field', label, element(doc, 'div', 'row', host, portInput, security));
    return {
        field,
        value: () => ({ host: host.value, port: Number(portInput.value), security: security.value }),
        mark: (on) => {
            field.className = on ? 'field invalid' : 'field';
            for (const input of [host, portInput]) {
                if (on)
                    input.setAttribute('aria-invalid', 'true');
                else
                    input.removeAttribute('aria-invalid');
            }
        },
    };
}

// The add form: the choice of preset, then that preset's panel. The inputs live as long as the
// form, so Back and another choice keep what was typed. The password goes nowhere but mail_add.
// `onBackShown(shown)` hears whether the form shows its own "Back" (a preset's panel does), so a
// frame around it can leave its own out.
// `onConnected(reply)` hears each successful add, before Done.
export function mailAddForm(doc, view, bridge, { presets, onCancel, onDone, onBackShown = () => {}, onConnected = () => {} }) {
    const slot = element(doc, 'div');
    // What Escape does in the shown panel: leave the form, except while a sign-in runs.
    let escape = () => onCancel();
    let firstChoice = null;
    closeOnEscape(slot, () => escape());
    const email = textInput(doc, 'email');
    const password = textInput(doc, 'password');
    const name = textInput(doc, 'text');
    const username = textInput(doc, 'text');
    const microsoftName = textInput(doc, 'text');
    const imap = mailServerBlock(doc, 'Incoming (IMAP)', 'imap.example.com', IMAP_PORTS);
    const smtp = mailServerBlock(doc, 'Outgoing (SMTP)', 'smtp.example.com', SMTP_PORTS);
    const optional = (input) => (input.value.trim() === '' ? null : input.value);
    // The shown panel's button follows what is typed.
    let syncShown = () => {};
    email.addEventListener('input', () => syncShown());
    password.addEventListener('input', () => syncShown());

    function showChoice() {
        escape = () => onCancel();
        onBackShown(false);
        const choices = presets.map((preset) => {
            const choose = button(doc, preset.name, null, () => showPreset(preset));
            choose.disabled = preset.available !== true;
            if (typeof preset.note === 'string')
                choose.title = preset.note;
            return choose;
        });
        const notes = presets.filter((p) => p.available !== true && typeof p.note === 'string')
            .map((p) => element(doc, 'p', 'meta', `${p.name}: ${p.note}`));
        slot.replaceChildren(element(doc, 'div', 'setup',
            element(doc, 'p', null, 'Which mail do you use?'),
            element(doc, 'div', 'row', ...choices, button(doc, 'Cancel', 'link', () => onCancel())),
            ...notes));
        // The focus starts inside the form, so keys reach it.
        firstChoice = choices.find((choice) => !choice.disabled) ?? null;
        firstChoice?.focus?.();
    }

    // `connected` ends in a full stop: "… is connected." or, for a password, "… with the new password.".
    function showConnected(connected, reply) {
        onConnected(reply);
        escape = () => onDone();
        onBackShown(false);
        const done = button(doc, 'Done', 'primary', () => onDone());
        const answer = element(doc, 'div', 'setup',
            element(doc, 'p', 'ok', `${connected} ${mailReportText(reply?.report)}`),
            element(doc, 'div', 'row', done));
        slot.replaceChildren(answer);
        // The short answer takes the place of the long form: it begins where the form began,
        // which may be above the view.
        showAnswer(answer);
        // The panel that had the focus is gone: Done takes it, so Enter and Escape still reach the form.
        done.focus?.();
    }

    function showPreset(preset) {
        const microsoft = preset.signIn === MICROSOFT_SIGN_IN;
        const other = preset.id === OTHER_MAIL_PRESET;
        const panel = element(doc, 'div', 'setup', element(doc, 'h3', null, preset.name));
        if (Array.isArray(preset.steps))
            panel.append(element(doc, 'ol', 'steps', ...preset.steps.map((step) => element(doc, 'li', null, step))));
        if (typeof preset.helpUrl === 'string') {
            const label = microsoft ? "Microsoft's help page for these settings" : `${preset.name}'s own help page`;
            panel.append(element(doc, 'p', 'meta', webLink(doc, bridge, label, preset.helpUrl)));
        }
        const errorSlot = element(doc, 'div');
        let busy = false;
        const idleLabel = microsoft ? 'Sign in with Microsoft' : 'Connect';
        const busyLabel = microsoft ? 'Waiting for you in your browser…' : 'Signing in…';
        const action = button(doc, idleLabel, 'primary', () => submit());
        const back = button(doc, 'Back', null, () => showChoice());

        function sync() {
            action.replaceChildren(doc.createTextNode(busy ? busyLabel : idleLabel));
            action.disabled = busy || (!microsoft && (email.value.trim() === '' || password.value.trim() === ''));
            back.disabled = busy;
        }

        function mailbox() {
            return {
                preset: preset.id,
                email: email.value,
                password: password.value,
                displayName: optional(name),
                username: other ? optional(username) : null,
                imap: other ? imap.value() : null,
                smtp: other ? smtp.value() : null,
            };
        }

        // The server block a failure names is marked until the next attempt.
        function markFailed(text) {
            const failed = other ? failedMailServer(text) : null;
            imap.mark(failed === 'imap');
            smtp.mark(failed === 'smtp');
        }

        async function submit() {
            errorSlot.replaceChildren();
            markFailed('');
            busy = true;
            sync();
            try {
                if (microsoft) {
                    const reply = await view.call('mail_add_microsoft', { displayName: optional(microsoftName) });
                    showConnected('Your mailbox is connected.', reply);
                } else {
                    const reply = await view.call('mail_add', { mailbox: mailbox() });
                    password.value = '';
                    // An address already connected kept its mailbox and took the password just typed.
                    const how = reply?.reconnected === true ? ' with the new password' : '';
                    showConnected(`${email.value.trim()} is connected${how}.`, reply);
                }
            } catch (failure) {
                errorSlot.replaceChildren(element(doc, 'p', 'error', String(failure)));
                markFailed(String(failure));
            }
            busy = false;
            sync();
        }

        if (microsoft) {
            panel.append(labelledField(doc, 'field', "Your name on outgoing mail (optional; Microsoft's is used otherwise)", microsoftName),
                element(doc, 'div', 'row', action, back),
                element(doc, 'p', 'meta', "Your browser opens Microsoft's sign-in page. Welkinor gets permission to read and "
                    + 'send your mail, never your password, and you can withdraw it at any time in your Microsoft account.'));
        } else {
            panel.append(labelledField(doc, 'field', 'Your email address', email),
                labelledField(doc, 'field', 'App password', password),
                labelledField(doc, 'field', 'Your name on outgoing mail (optional)', name));
            if (other)
                panel.append(labelledField(doc, 'field', 'Sign-in name, if not your address', username), imap.field, smtp.field);
            panel.append(element(doc, 'div', 'row', action, back),
                element(doc, 'p', 'meta', 'Welkinor signs in to check, then saves. It sends nothing and changes nothing.'));
        }
        panel.append(errorSlot);
        submitOnEnter(panel, action);
        escape = () => {
            if (!busy)
                onCancel();
        };
        syncShown = sync;
        sync();
        slot.replaceChildren(panel);
        onBackShown(true);
        if (!microsoft)
            email.focus?.();
    }

    showChoice();
    return { node: slot, focus: () => firstChoice?.focus?.() };
}
