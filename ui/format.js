// The shared formatters. Every card and the wizard show dates, times, money and labels through
// these, so the same value always reads the same. `options` ({locale, timeZone}) exists for tests;
// the page uses the web view's own locale (navigator.language) and time zone.

// Every date and time on the page is read with these fields, so a line that holds two of them
// (a schedule and its next run) uses one clock.
const CLOCK = { hour: '2-digit', minute: '2-digit' };
const SHORT_DATE_TIME = { day: 'numeric', month: 'short', ...CLOCK };

// The POSIX locale's names ("C", "C.UTF-8", "POSIX"), which a session without a chosen language
// hands the web view: they name no language, and `Intl` refuses "C" outright.
const POSIX_LOCALE = /^(c|posix)([._@].*)?$/i;

// The locale every formatter uses: the one asked for (the web view's language unless a test gives
// one) when it is a language tag `Intl` takes, else the default locale (undefined), so a session
// language like "C" never stops a card from drawing.
function displayLocale(locale = globalThis.navigator?.language) {
    if (typeof locale !== 'string' || locale === '' || POSIX_LOCALE.test(locale))
        return undefined;
    try {
        return Intl.getCanonicalLocales(locale)[0];
    } catch {
        return undefined;
    }
}

const localeOf = (options) => displayLocale(options.locale ?? globalThis.navigator?.language);

function dateTimeFormat(fields, options) {
    return new Intl.DateTimeFormat(localeOf(options), { ...fields, timeZone: options.timeZone });
}

function formatStoredTime(stored, fields, options) {
    if (stored === null || stored === undefined || stored === '')
        return '';
    const time = new Date(stored);
    // A text the core wrote in some other shape is still better shown than "Invalid Date".
    if (Number.isNaN(time.getTime()))
        return String(stored);
    return dateTimeFormat(fields, options).format(time);
}

export function formatLongDateTime(stored, options = {}) {
    return formatStoredTime(stored, { weekday: 'short', ...SHORT_DATE_TIME }, options);
}

export function formatShortDateTime(stored, options = {}) {
    return formatStoredTime(stored, SHORT_DATE_TIME, options);
}

// A time of day stored as "HH:MM" (a schedule's), on the same clock as the dates. It names no day
// and no zone, so it is formatted as that wall-clock time whatever the time zone.
export function formatClockTime(stored, options = {}) {
    const match = /^(\d{2}):(\d{2})$/.exec(String(stored ?? ''));
    if (!match || Number(match[1]) > 23 || Number(match[2]) > 59)
        return String(stored ?? '');
    const time = new Date(Date.UTC(2000, 0, 1, Number(match[1]), Number(match[2])));
    return dateTimeFormat(CLOCK, { ...options, timeZone: 'UTC' }).format(time);
}

const MINUTE_MS = 60 * 1000;
const HOUR_MS = 60 * MINUTE_MS;
export const DAY_MS = 24 * HOUR_MS;

// "expires in …" for the time left: whole days (rounded up) from a day on, whole hours below a
// day, whole minutes below an hour, and "now" once less than a minute is left (also when the time
// has passed and the core has not yet marked the item).
export function expiresInText(leftMs) {
    if (leftMs >= DAY_MS)
        return `expires in ${plural(Math.ceil(leftMs / DAY_MS), 'day')}`;
    if (leftMs >= HOUR_MS)
        return `expires in ${plural(Math.floor(leftMs / HOUR_MS), 'hour')}`;
    if (leftMs >= MINUTE_MS)
        return `expires in ${plural(Math.floor(leftMs / MINUTE_MS), 'minute')}`;
    return 'expires now';
}

export function scheduleText(schedule, options = {}) {
    const clock = (stored) => formatClockTime(stored, options);
    switch (schedule?.type) {
    case 'every_hours':
        return schedule.n === 1
            ? `Every hour from ${clock(schedule.from)} to ${clock(schedule.to)}`
            : `Every ${schedule.n} hours from ${clock(schedule.from)} to ${clock(schedule.to)}`;
    case 'daily':
        return `Every day at ${clock(schedule.at)}`;
    case 'weekdays':
        return `Weekdays at ${clock(schedule.at)}`;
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

// Cheap model calls cost fractions of a cent: two decimals would show them as free. The digits are
// grouped as the locale groups the other numbers on the same line (a token count).
export function formatUsd(amount, options = {}) {
    if (typeof amount !== 'number' || !Number.isFinite(amount))
        return 'unknown';
    const decimals = amount > 0 && amount < 0.01 ? 4 : 2;
    const digits = new Intl.NumberFormat(localeOf(options), { minimumFractionDigits: decimals, maximumFractionDigits: decimals });
    return `$${digits.format(amount)}`;
}

// A count grouped as the locale groups numbers (1,234 or 1.234).
export function formatCount(count, options = {}) {
    return new Intl.NumberFormat(localeOf(options)).format(count);
}

export function plural(count, noun) {
    return `${count} ${noun}${count === 1 ? '' : 's'}`;
}
