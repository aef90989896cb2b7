// The form that adds a mailbox: the choice of provider, then that provider's panel.

import { button, element, labelledField, selectOf, textInput, webLink } from './elements.js';
import { mailReportText } from './mail_report.js';

const MAIL_SECURITY_CHOICES = [['tls', 'TLS'], ['starttls', 'STARTTLS'], ['plain', 'None (this computer only)']];
const OTHER_MAIL_PRESET = 'other';
const MICROSOFT_SIGN_IN = 'microsoft';

// One server block of the "other" preset: host, port and security.
function mailServerBlock(doc, label, placeholder, port) {
    const host = textInput(doc, 'text', placeholder);
    const portInput = textInput(doc, 'number');
    portInput.className = 'port';
    portInput.value = String(port);
    const security = selectOf(doc, MAIL_SECURITY_CHOICES, 'tls');
    return {
        field: labelledField(doc, 'field', label, element(doc, 'div', 'row', host, portInput, security)),
        value: () => ({ host: host.value, port: Number(portInput.value), security: security.value }),
    };
}

// The add form: the choice of preset, then that preset's panel. The inputs live as long as the
// form, so Back and another choice keep what was typed. The password goes nowhere but mail_add.
export function mailAddForm(doc, view, bridge, { presets, onCancel, onDone }) {
    const slot = element(doc, 'div');
    const email = textInput(doc, 'email');
    const password = textInput(doc, 'password');
    const name = textInput(doc, 'text');
    const username = textInput(doc, 'text');
    const microsoftName = textInput(doc, 'text');
    const imap = mailServerBlock(doc, 'Incoming (IMAP)', 'imap.example.com', 993);
    const smtp = mailServerBlock(doc, 'Outgoing (SMTP)', 'smtp.example.com', 465);
    const optional = (input) => (input.value.trim() === '' ? null : input.value);
    // The shown panel's button follows what is typed.
    let syncShown = () => {};
    email.addEventListener('input', () => syncShown());
    password.addEventListener('input', () => syncShown());

    function showChoice() {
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
    }

    function showConnected(who, reply) {
        slot.replaceChildren(element(doc, 'div', 'setup',
            element(doc, 'p', 'ok', `${who} is connected. ${mailReportText(reply?.report)}`),
            element(doc, 'div', 'row', button(doc, 'Done', 'primary', () => onDone()))));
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

        async function submit() {
            errorSlot.replaceChildren();
            busy = true;
            sync();
            try {
                if (microsoft) {
                    const reply = await view.call('mail_add_microsoft', { displayName: optional(microsoftName) });
                    showConnected('Your mailbox', reply);
                } else {
                    const reply = await view.call('mail_add', { mailbox: mailbox() });
                    password.value = '';
                    showConnected(email.value.trim(), reply);
                }
            } catch (failure) {
                errorSlot.replaceChildren(element(doc, 'p', 'error', String(failure)));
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
        syncShown = sync;
        sync();
        slot.replaceChildren(panel);
        if (!microsoft)
            email.focus?.();
    }

    showChoice();
    return slot;
}
