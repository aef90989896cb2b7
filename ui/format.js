// The shared formatters. Every card and the wizard show dates, money and labels through these, so
// the same value always reads the same. `options` ({locale, timeZone}) exists for tests; the page
// uses the web view's own.

function formatStoredTime(stored, fields, options) {
    if (stored === null || stored === undefined || stored === '')
        return '';
    const time = new Date(stored);
    // A text the core wrote in some other shape is still better shown than "Invalid Date".
    if (Number.isNaN(time.getTime()))
        return String(stored);
    return new Intl.DateTimeFormat(options.locale, { ...fields, timeZone: options.timeZone }).format(time);
}

const SHORT_DATE_TIME = { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' };

export function formatLongDateTime(stored, options = {}) {
    return formatStoredTime(stored, { weekday: 'short', ...SHORT_DATE_TIME }, options);
}

export function formatShortDateTime(stored, options = {}) {
    return formatStoredTime(stored, SHORT_DATE_TIME, options);
}

export function scheduleText(schedule) {
    switch (schedule?.type) {
    case 'every_hours':
        return schedule.n === 1
            ? `Every hour from ${schedule.from} to ${schedule.to}`
            : `Every ${schedule.n} hours from ${schedule.from} to ${schedule.to}`;
    case 'daily':
        return `Every day at ${schedule.at}`;
    case 'weekdays':
        return `Weekdays at ${schedule.at}`;
    default:
        return '';
    }
}

// In the order the trust choices are offered.
export const TRUST_LABELS = [
    ['ask', 'Ask me every time'],
    ['ask-new', 'Ask only for someone it has not written to before'],
    ['auto', 'Send without asking'],
];

const RUN_STATUS_LABELS = new Map([
    ['running', 'Running…'],
    ['ok', 'Done'],
    ['failed', 'Failed'],
    ['paused', 'Paused'],
    ['skipped', 'Skipped'],
]);

const TRUST_LABEL_OF = new Map(TRUST_LABELS);

// A value the page has no label for is shown as it came rather than hidden.
export function trustLabel(trust) {
    return TRUST_LABEL_OF.get(trust) ?? String(trust);
}

export function runStatusLabel(status) {
    return RUN_STATUS_LABELS.get(status) ?? String(status);
}

// Cheap model calls cost fractions of a cent: two decimals would show them as free.
export function formatUsd(amount) {
    if (typeof amount !== 'number' || !Number.isFinite(amount))
        return 'unknown';
    if (amount > 0 && amount < 0.01)
        return `$${amount.toFixed(4)}`;
    return `$${amount.toFixed(2)}`;
}

export function plural(count, noun) {
    return `${count} ${noun}${count === 1 ? '' : 's'}`;
}
