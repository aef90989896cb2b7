// The editor of a job's schedule: every few hours within a day's window, daily or on weekdays.

import { button, closeOnEscape, element, selectOf } from './elements.js';

const SCHEDULE_KINDS = [['every_hours', 'Every few hours'], ['daily', 'Every day'], ['weekdays', 'Weekdays']];

function timeInput(doc, value) {
    const input = doc.createElement('input');
    input.type = 'time';
    input.value = value;
    return input;
}

const HOURS_REFUSED = 'Enter a whole number of hours from 1 to 24.';

function validHours(value) {
    const n = Number(value);
    return Number.isInteger(n) && n >= 1 && n <= 24;
}

// The editor starts from the job's schedule; the kinds not in use start from plain office hours,
// so switching the kind never shows empty fields. `onSave` answers with a promise: a refusal's
// text shows beside the fields and the editor stays open with what was typed. Escape calls
// `onClose`.
export function scheduleEditor(doc, schedule, { onSave, onClose }) {
    const start = { n: 2, from: '08:00', to: '18:00', at: '08:00', ...(schedule ?? {}) };
    const kind = selectOf(doc, SCHEDULE_KINDS, SCHEDULE_KINDS.some(([type]) => type === schedule?.type) ? schedule.type : 'every_hours');
    const hours = doc.createElement('input');
    hours.type = 'number';
    hours.className = 'hours';
    hours.min = '1';
    hours.max = '24';
    hours.value = String(start.n);
    const from = timeInput(doc, start.from);
    const to = timeInput(doc, start.to);
    const at = timeInput(doc, start.at);
    const fields = element(doc, 'span');
    const drawFields = () => fields.replaceChildren(...(kind.value === 'every_hours'
        ? ['every ', hours, ' hours from ', from, ' to ', to]
        : ['at ', at]));
    kind.addEventListener('change', drawFields);
    drawFields();
    const errorSlot = element(doc, 'span');
    const showError = (text) => errorSlot.replaceChildren(element(doc, 'span', 'error', text));
    function submit() {
        errorSlot.replaceChildren();
        const everyHours = kind.value === 'every_hours';
        if (everyHours && !validHours(hours.value)) {
            showError(HOURS_REFUSED);
            hours.focus?.();
            return;
        }
        save.disabled = true;
        onSave(everyHours
            ? { type: kind.value, n: Number(hours.value), from: from.value, to: to.value }
            : { type: kind.value, at: at.value })
            .catch((failure) => showError(String(failure)))
            .finally(() => { save.disabled = false; });
    }
    const save = button(doc, 'Save', 'primary', submit);
    const editor = element(doc, 'div', 'setup row', kind, fields, errorSlot, save);
    closeOnEscape(editor, onClose);
    return { node: editor, focus: () => kind.focus?.() };
}
