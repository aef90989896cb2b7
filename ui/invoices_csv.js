// The invoices card's CSV section: the button that opens the import panel (the file, its preview,
// the column mapping and the import) and, once invoices were imported, "Forget imported". The card
// reads its overview again when the panel is done or the imported invoices are forgotten.

import { confirmDialog } from './confirm.js';
import { button, element, labelledField, option, selectOf } from './elements.js';

// The mapping's columns in the order the panel asks for them.
const CSV_COLUMNS = [
    { key: 'number', label: 'Invoice number', required: true },
    { key: 'email', label: 'Customer email', required: true },
    { key: 'amount', label: 'Amount still owed', required: true },
    { key: 'due', label: 'Due date', required: true },
    { key: 'customer', label: 'Customer name', required: false },
    { key: 'currency', label: 'Currency', required: false },
    { key: 'paid', label: 'Paid (yes / no)', required: false },
];

const DATE_ORDERS = [
    ['dmy', 'day-month-year (31-12-2026)'],
    ['mdy', 'month/day/year (12/31/2026)'],
    ['ymd', 'year-month-day (2026-12-31)'],
];

const NO_DECIMALS = new Set(['JPY', 'KRW', 'VND', 'CLP', 'XAF', 'XOF']);
const THREE_DECIMALS = new Set(['KWD', 'BHD', 'OMR', 'JOD', 'TND']);

const PROBLEMS_SHOWN = 10;

// The core reads files of at most 5 MiB. A larger one is refused here, before it is read: its text
// would be sent whole in one call, more than the page's channel to the core may carry.
const MAX_FILE_BYTES = 5 * 1024 * 1024;
const FILE_TOO_LARGE = 'That file is over 5 MB. Export only unpaid invoices and try again.';

function sampleDecimals(currency) {
    if (NO_DECIMALS.has(currency))
        return 0;
    return THREE_DECIMALS.has(currency) ? 3 : 2;
}

// "EUR 1234.56": the code and the minor units moved by the currency's decimals, exactly (the
// digits are shifted as text, so no floating-point rounding enters).
export function sampleAmount(amountMinor, currency) {
    const decimals = sampleDecimals(currency);
    const negative = String(amountMinor).startsWith('-');
    const digits = String(amountMinor).replace(/^-/, '').padStart(decimals + 1, '0');
    const whole = digits.slice(0, digits.length - decimals);
    const number = decimals === 0 ? whole : `${whole}.${digits.slice(digits.length - decimals)}`;
    return `${currency} ${negative ? '-' : ''}${number}`;
}

function plural(count, word) {
    return `${count} ${word}${count === 1 ? '' : 's'}`;
}

// The first problems as "Line {line}: {reason}" under their note, and how many more there are.
function problemList(doc, note, problems) {
    const shown = problems.slice(0, PROBLEMS_SHOWN);
    const nodes = [
        element(doc, 'p', 'warn-text', note),
        element(doc, 'ul', 'list', ...shown.map((problem) => element(doc, 'li', 'meta', `Line ${problem.line}: ${problem.reason}`))),
    ];
    if (problems.length > PROBLEMS_SHOWN)
        nodes.push(element(doc, 'p', 'meta', `and ${problems.length - PROBLEMS_SHOWN} more.`));
    return nodes;
}

function sampleTable(doc, sample) {
    const cell = (className, ...children) => element(doc, 'td', className, ...children);
    return element(doc, 'table', 'runs', ...sample.map((invoice) => element(doc, 'tr', null,
        cell('nowrap', invoice.number),
        cell(null, invoice.customerName ?? '', ' ',
            invoice.email ?? element(doc, 'span', 'warn-text', 'no email')),
        cell('nowrap', sampleAmount(invoice.amountMinor, invoice.currency)),
        cell('nowrap', `due ${invoice.due ?? '?'}`),
        cell(null, invoice.open ? 'unpaid' : 'paid'))));
}

// The CSV panel. `onCancel` closes it; `onDone` closes it after an import.
export function invoicesCsvPanel(doc, view, { onCancel, onDone }) {
    // The chosen file and the preview of the last file that could be read.
    let fileName = '';
    let fileText = null;
    let preview = null;
    let mapping = null;
    let busy = false;

    const fileInput = doc.createElement('input');
    fileInput.type = 'file';
    fileInput.accept = '.csv,text/csv,text/plain';
    const previewSlot = element(doc, 'div');
    const errorSlot = element(doc, 'div');
    const showError = (text) => errorSlot.replaceChildren(element(doc, 'p', 'error', text));
    const clearError = () => errorSlot.replaceChildren();

    const panel = element(doc, 'div', 'setup',
        element(doc, 'h3', null, 'Import unpaid invoices'),
        element(doc, 'p', 'meta', 'Export your open invoices from your bookkeeping as a CSV file. Welkinor needs at '
            + 'least the invoice number, the customer\'s email, the amount still owed and the due date. Import the '
            + 'newest export any time: invoices are updated by number.'),
        element(doc, 'div', 'row', fileInput, button(doc, 'Cancel', null, () => onCancel())),
        previewSlot, errorSlot);

    fileInput.addEventListener('change', () => {
        const file = fileInput.files?.[0];
        if (!file)
            return;
        clearError();
        if (file.size > MAX_FILE_BYTES) {
            showError(FILE_TOO_LARGE);
            return;
        }
        const name = file.name;
        Promise.resolve()
            .then(() => file.text())
            .then((text) => view.call('invoices_csv_preview', { text }).then((reply) => {
                // A failed preview keeps the one before; only a read file replaces it.
                fileName = name;
                fileText = text;
                preview = reply;
                mapping = { ...reply.mapping };
                drawPreview();
            }))
            .catch((error) => showError(typeof error === 'string' ? error : String(error?.message ?? error)));
    });

    function columnField(column) {
        const headers = Array.isArray(preview.headers) ? preview.headers : [];
        const select = doc.createElement('select');
        select.append(option(doc, '', column.required ? 'Pick a column' : 'Not in this file'),
            ...headers.map((header, index) => option(doc, String(index), header === '' ? `Column ${index + 1}` : header)));
        select.value = mapping[column.key] == null ? '' : String(mapping[column.key]);
        select.addEventListener('change', () => {
            mapping[column.key] = select.value === '' ? null : Number(select.value);
            // The currency question depends on whether the file has a currency column.
            if (column.key === 'currency')
                drawPreview();
        });
        return labelledField(doc, 'field', column.required ? column.label : `${column.label} (optional)`, select);
    }

    function currencyField() {
        const input = doc.createElement('input');
        input.type = 'text';
        input.maxLength = 3;
        input.className = 'currency-code';
        input.value = mapping.defaultCurrency ?? '';
        input.addEventListener('input', () => {
            input.value = input.value.toUpperCase();
            mapping.defaultCurrency = input.value;
        });
        return labelledField(doc, 'field', 'Currency of every invoice', input);
    }

    function dateOrderField() {
        const select = selectOf(doc, DATE_ORDERS, mapping.dateOrder);
        select.addEventListener('change', () => {
            mapping.dateOrder = select.value;
        });
        const unsure = preview.dateOrderUnsure === true
            ? [element(doc, 'span', 'warn-text', ' (Welkinor cannot tell from this file: please check)')]
            : [];
        return element(doc, 'label', 'field', element(doc, 'span', null, 'Dates are written', ...unsure), select);
    }

    function fullListField() {
        const box = doc.createElement('input');
        box.type = 'checkbox';
        box.checked = mapping.fullList === true;
        box.addEventListener('change', () => {
            mapping.fullList = box.checked;
        });
        return element(doc, 'label', 'field-inline', box,
            'This file lists all my unpaid invoices: an invoice from an earlier import that is missing here has been paid.');
    }

    function importButton() {
        const label = (text) => action.replaceChildren(doc.createTextNode(text));
        const action = button(doc, busy ? 'Importing…' : 'Import', 'primary', () => {
            if (busy || fileText === null || mapping === null)
                return;
            clearError();
            busy = true;
            label('Importing…');
            view.call('invoices_csv_import', { text: fileText, mapping: { ...mapping } }).then(
                (result) => {
                    busy = false;
                    drawResult(result);
                },
                (text) => {
                    busy = false;
                    label('Import');
                    showError(text);
                });
        });
        return action;
    }

    function drawPreview() {
        const rows = Number(preview.rows ?? 0);
        const sample = Array.isArray(preview.sample) ? preview.sample : [];
        const problems = Array.isArray(preview.problems) ? preview.problems : [];
        const nodes = [
            element(doc, 'p', 'meta', `${fileName}: ${plural(rows, 'line')}. Check which column is which:`),
            ...CSV_COLUMNS.map(columnField),
        ];
        if (mapping.currency == null)
            nodes.push(currencyField());
        nodes.push(dateOrderField(), fullListField());
        if (sample.length > 0) {
            nodes.push(element(doc, 'p', 'meta', 'The first invoices, as Welkinor reads them with the guess above (before your changes):'),
                sampleTable(doc, sample));
        }
        if (problems.length > 0)
            nodes.push(...problemList(doc, 'Lines that cannot be read with this guess:', problems));
        nodes.push(element(doc, 'div', 'row', importButton()));
        previewSlot.replaceChildren(...nodes);
    }

    function drawResult(result) {
        const closed = Number(result.closed ?? 0);
        const problems = Array.isArray(result.problems) ? result.problems : [];
        const done = button(doc, 'Done', null, () => onDone());
        panel.replaceChildren(
            element(doc, 'p', 'ok', `Imported: ${result.added} new, ${result.updated} updated`
                + (closed > 0 ? `, ${closed} from your last file are not in this one and now count as paid` : '') + '.'),
            ...(problems.length > 0 ? problemList(doc, 'These lines were left out:', problems) : []),
            done,
            errorSlot);
        clearError();
        done.focus?.();
    }

    return { node: panel, focus: () => fileInput.focus?.() };
}

// "Forget imported": after the person's OK, deletes every imported invoice; `onForgotten` reads the
// overview again, `onError` shows a failure in the card's error line.
export function forgetImportedButton(doc, view, { onForgotten, onError }) {
    return button(doc, 'Forget imported', 'link', () => {
        if (!confirmDialog('Forget every imported invoice? Reminders already sent stay in your Sent folder.'))
            return;
        view.call('invoices_csv_clear').then(() => onForgotten(), onError);
    });
}

// The section of the invoices card (see invoices_card.js): the panel's button at the start of the
// status row, "Forget imported" after the imported counts.
export function csvSection(ctx) {
    const { doc, view } = ctx;

    function open() {
        const panel = invoicesCsvPanel(doc, view, {
            onCancel: () => ctx.closePanel(),
            onDone: () => ctx.closePanel({ reload: true }),
        });
        ctx.openPanel(panel.node);
        panel.focus();
    }

    return {
        rowStart(overview) {
            if (overview === null)
                return [];
            const imported = overview.csvCount > 0;
            const opener = button(doc, imported ? 'Import a new file' : 'Import a CSV file', null, open);
            opener.disabled = ctx.panelOpen();
            return [opener];
        },
        rowEnd(overview) {
            if (overview === null || !(overview.csvCount > 0))
                return [];
            return [forgetImportedButton(doc, view, { onForgotten: () => ctx.reload(), onError: ctx.showError })];
        },
    };
}
