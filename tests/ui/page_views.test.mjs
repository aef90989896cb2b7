// The page's shared formatters, its view life cycle (timers, event listening, late replies), and
// the update and "Your data" cards, against the stand-in document and a scripted bridge.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { fakeClock, mainPage, scriptedBridge, settle } from './page_fakes.mjs';
import { approvalExpiryText, byExpiry } from '../../ui/approval_block.js';
import { expiresInText, formatClockTime, formatLongDateTime, formatShortDateTime, formatUsd, plural, runStatusLabel, scheduleText, TRUST_LABELS, trustLabel } from '../../ui/format.js';
import { createView, PAINT_WAIT_MS, systemClock } from '../../ui/view.js';
import { spendText } from '../../ui/ai_texts.js';

// Gives a function that sets the web view's language (navigator.language; undefined: no
// navigator) for the rest of test `t`; the navigator is put back when the test ends.
function webViewLanguage(t) {
    const saved = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
    t.after(() => {
        if (saved)
            Object.defineProperty(globalThis, 'navigator', saved);
        else
            delete globalThis.navigator;
    });
    return (language) => {
        if (language === undefined)
            delete globalThis.navigator;
        else
            Object.defineProperty(globalThis, 'navigator', { value: { language }, configurable: true });
    };
}

describe('formatters', () => {
    test('US dollars, their digits grouped as the locale groups numbers', () => {
        const us = { locale: 'en-US' };
        const de = { locale: 'de-DE' };
        const cases = [
            [undefined, us, 'unknown'],
            [null, us, 'unknown'],
            [Number.NaN, us, 'unknown'],
            ['1.5', us, 'unknown'],
            [0, us, '$0.00'],
            [0.004, us, '$0.0040'],
            [0.00012, us, '$0.0001'],
            [0.0099, us, '$0.0099'],
            [0.01, us, '$0.01'],
            [1.5, us, '$1.50'],
            [1234.5, us, '$1,234.50'],
            [1234.5, de, '$1.234,50'],
            [0.004, de, '$0,0040'],
        ];
        for (const [amount, options, text] of cases)
            assert.equal(formatUsd(amount, options), text, `${amount} ${options.locale}`);
    });

    test('plural', () => {
        const cases = [[0, 'day', '0 days'], [1, 'day', '1 day'], [2, 'day', '2 days'], [1, 'call', '1 call'], [12, 'model', '12 models']];
        for (const [count, noun, text] of cases)
            assert.equal(plural(count, noun), text);
    });

    test('schedule text, its times on the clock of the locale', () => {
        const gb = { locale: 'en-GB', timeZone: 'Europe/Berlin' };
        const us = { locale: 'en-US', timeZone: 'America/New_York' };
        const cases = [
            [{ type: 'every_hours', n: 1, from: '08:00', to: '18:00' }, gb, 'Every hour from 08:00 to 18:00'],
            [{ type: 'every_hours', n: 2, from: '08:00', to: '18:00' }, gb, 'Every 2 hours from 08:00 to 18:00'],
            [{ type: 'every_hours', n: 2, from: '08:00', to: '18:00' }, us, 'Every 2 hours from 08:00 AM to 06:00 PM'],
            [{ type: 'daily', at: '07:30' }, gb, 'Every day at 07:30'],
            [{ type: 'daily', at: '00:00' }, us, 'Every day at 12:00 AM'],
            [{ type: 'weekdays', at: '09:00' }, gb, 'Weekdays at 09:00'],
            [{ type: 'weekdays', at: '23:59' }, { locale: 'de-DE', timeZone: 'Asia/Tokyo' }, 'Weekdays at 23:59'],
            [{ type: 'monthly', at: '09:00' }, gb, ''],
            [null, gb, ''],
        ];
        for (const [schedule, options, text] of cases)
            assert.equal(scheduleText(schedule, options), text, `${JSON.stringify(schedule)} ${options.locale}`);
    });

    test('a time of day is a wall-clock time in every zone; a value of another shape is shown as it came', () => {
        const cases = [
            ['08:05', { locale: 'en-GB', timeZone: 'Pacific/Kiritimati' }, '08:05'],
            ['08:05', { locale: 'en-US', timeZone: 'Pacific/Pago_Pago' }, '08:05 AM'],
            ['13:45', { locale: 'en-US', timeZone: 'UTC' }, '01:45 PM'],
            ['24:00', { locale: 'en-GB' }, '24:00'],
            ['7:30', { locale: 'en-GB' }, '7:30'],
            ['', { locale: 'en-GB' }, ''],
            [undefined, { locale: 'en-GB' }, ''],
        ];
        for (const [stored, options, text] of cases)
            assert.equal(formatClockTime(stored, options), text, `${stored} ${options.locale} ${options.timeZone}`);
    });

    test('with no locale given, dates and times follow the web view\'s language', (t) => {
        const saved = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
        t.after(() => {
            if (saved)
                Object.defineProperty(globalThis, 'navigator', saved);
            else
                delete globalThis.navigator;
        });
        const cases = [
            ['en-US', '06:00 PM', 'Mar 1, 06:15 PM'],
            ['en-GB', '18:00', '1 Mar, 18:15'],
        ];
        for (const [language, clock, date] of cases) {
            Object.defineProperty(globalThis, 'navigator', { value: { language }, configurable: true });
            assert.equal(formatClockTime('18:00'), clock, language);
            assert.equal(formatShortDateTime('2026-03-01T18:15:00Z', { timeZone: 'UTC' }), date, language);
            assert.equal(scheduleText({ type: 'daily', at: '18:00' }), `Every day at ${clock}`, language);
        }
    });

    // A session without a chosen language (Debian's C.UTF-8) gives the web view "C": every
    // formatter then uses the default locale instead of stopping the card that called it.
    const NO_LANGUAGE = ['C', 'C.UTF-8', 'POSIX', ''];

    test('a web view language that is no language tag formats as the default locale', (t) => {
        const withLanguage = webViewLanguage(t);
        withLanguage(undefined);
        // Every formatter's text for one set of values, in the language set at the time.
        const formatted = () => ({
            clock: formatClockTime('18:00'),
            long: formatLongDateTime('2026-03-01T18:15:00Z', { timeZone: 'UTC' }),
            short: formatShortDateTime('2026-03-01T18:15:00Z', { timeZone: 'UTC' }),
            schedule: scheduleText({ type: 'every_hours', n: 2, from: '08:00', to: '18:00' }),
            usd: formatUsd(1234.5),
            spend: spendText({ month: { knownUsd: 0.004, calls: 3, inTokens: 1000, outTokens: 234 }, capUsd: 25 }),
        });
        const expected = formatted();
        for (const language of NO_LANGUAGE) {
            withLanguage(language);
            assert.deepEqual(formatted(), expected, JSON.stringify(language));
            // The same when a caller passes the language itself.
            assert.equal(formatUsd(1234.5, { locale: language }), expected.usd, JSON.stringify(language));
        }
    });

    for (const language of NO_LANGUAGE) {
        test(`with the web view's language ${JSON.stringify(language)} the jobs card draws every job`, async (t) => {
            webViewLanguage(t)(language);
            const page = await mainPage();
            const run = { id: 7, jobId: 'inbox-triage', startedAt: '2026-12-14T08:00:00.000Z', finishedAt: '2026-12-14T08:01:00.000Z',
                status: 'ok', summary: 'Sorted 3 messages.', error: null, dryRun: true, items: 3, proposals: 1 };
            page.bridge.last('jobs_list').reply.resolve([{ id: 'inbox-triage', name: 'Inbox triage', description: 'Sorts new mail.',
                connectors: ['mail'], usesAi: true, enabled: true, schedule: { type: 'every_hours', n: 2, from: '07:00', to: '20:00' },
                trust: 'ask', lastRunAt: run.startedAt, nextRunAt: '2026-12-14T10:00:00.000Z', running: false, lastRun: run }]);
            await settle();
            const job = page.card('Jobs').byClass('job');
            assert.ok(job, 'the job is drawn');
            assert.match(job.textContent, /Every 2 hours from \S+( [AP]M)? to \S+( [AP]M)?/);
            assert.match(job.byClass('ok').textContent, /^Done \(dry run\) \S.*: Sorted 3 messages\.$/);
            assert.equal(page.card('Jobs').byClass('error'), undefined);
        });
    }

    test('expiry: days from a day on, hours below a day, minutes below an hour, then now', () => {
        const minute = 60 * 1000;
        const hour = 60 * minute;
        const day = 24 * hour;
        const cases = [
            [7 * day, 'expires in 7 days'],
            [6 * day + 1, 'expires in 7 days'],
            [day + hour, 'expires in 2 days'],
            [day, 'expires in 1 day'],
            [day - 1, 'expires in 23 hours'],
            [4 * hour + 30 * minute, 'expires in 4 hours'],
            [2 * hour - 1, 'expires in 1 hour'],
            [hour, 'expires in 1 hour'],
            [hour - 1, 'expires in 59 minutes'],
            [2 * minute, 'expires in 2 minutes'],
            [minute, 'expires in 1 minute'],
            [minute - 1, 'expires now'],
            [0, 'expires now'],
            [-day, 'expires now'],
        ];
        for (const [left, text] of cases)
            assert.equal(expiresInText(left), text, String(left));
    });

    test('an approval expires seven days after its creation; the list is sorted soonest first', () => {
        const now = Date.parse('2026-12-14T12:00:00.000Z');
        const cases = [
            ['2026-12-14T12:00:00.000Z', '#1 · expires in 7 days'],
            ['2026-12-13T12:00:00.000Z', '#1 · expires in 6 days'],
            // Six and a half days old: half a day left.
            ['2026-12-08T00:00:00.000Z', '#1 · expires in 12 hours'],
            ['2026-12-07T12:30:00.000Z', '#1 · expires in 30 minutes'],
            // Past its time, not yet marked by the core.
            ['2026-12-06T12:00:00.000Z', '#1 · expires now'],
            ['garbled', '#1 · expires in 7 days'],
        ];
        for (const [createdAt, text] of cases)
            assert.equal(approvalExpiryText({ id: 1, createdAt }, now), text, createdAt);

        const waiting = [
            { id: 4, createdAt: '2026-12-14T09:00:00.000Z' },
            { id: 3, createdAt: '2026-12-08T09:00:00.000Z' },
            { id: 9, createdAt: '2026-12-10T09:00:00.000+01:00' },
            { id: 2, createdAt: '2026-12-10T08:00:00.000Z' },
            { id: 1, createdAt: '2026-12-12T09:00:00.000Z' },
        ];
        assert.deepEqual(byExpiry(waiting, now).map((approval) => approval.id), [3, 2, 9, 1, 4]);
        assert.deepEqual(waiting.map((approval) => approval.id), [4, 3, 9, 2, 1], 'the reply is left as it came');
    });

    test('trust and run status labels', () => {
        assert.deepEqual(TRUST_LABELS.map(([value]) => value), ['ask', 'ask-new', 'auto']);
        const cases = [
            [trustLabel, 'ask', 'Ask me every time'],
            [trustLabel, 'ask-new', 'Ask only for someone it has not written to before'],
            [trustLabel, 'auto', 'Send without asking'],
            [trustLabel, 'never', 'never'],
            [runStatusLabel, 'running', 'Running…'],
            [runStatusLabel, 'ok', 'Done'],
            [runStatusLabel, 'failed', 'Failed'],
            [runStatusLabel, 'paused', 'Paused'],
            [runStatusLabel, 'skipped', 'Skipped'],
            [runStatusLabel, 'lost', 'lost'],
        ];
        for (const [label, value, text] of cases)
            assert.equal(label(value), text, value);
    });

    test('dates in the given zone and locale', () => {
        const berlin = { locale: 'en-GB', timeZone: 'Europe/Berlin' };
        const newYork = { locale: 'en-US', timeZone: 'America/New_York' };
        const cases = [
            // Stored by the database: UTC with milliseconds.
            [formatLongDateTime, '2026-03-01T09:15:02.417Z', berlin, 'Sun 1 Mar, 10:15'],
            [formatShortDateTime, '2026-03-01T09:15:02.417Z', berlin, '1 Mar, 10:15'],
            // Computed in code: an offset; the local day can differ from the stored one.
            [formatLongDateTime, '2026-07-01T23:05:00+02:00', newYork, 'Wed, Jul 1, 05:05 PM'],
            [formatShortDateTime, '2026-07-02T03:05:00Z', newYork, 'Jul 1, 11:05 PM'],
            [formatLongDateTime, '', berlin, ''],
            [formatShortDateTime, null, berlin, ''],
            [formatLongDateTime, undefined, berlin, ''],
            [formatLongDateTime, 'soon', berlin, 'soon'],
        ];
        for (const [format, stored, options, text] of cases)
            assert.equal(format(stored, options), text, `${format.name}(${stored})`);
    });
});

describe('views', () => {
    function openView() {
        const bridge = scriptedBridge();
        const clock = fakeClock();
        return { bridge, clock, view: createView(bridge, clock) };
    }

    test('a repeating timer waits for its tick to settle and stops with the view', async () => {
        const { clock, view } = openView();
        const ticks = [];
        let finishTick = () => {};
        view.every(1000, () => {
            ticks.push(ticks.length);
            return new Promise((resolve) => { finishTick = resolve; });
        });
        await clock.advance(999);
        assert.equal(ticks.length, 0);
        await clock.advance(1);
        assert.equal(ticks.length, 1);
        // The read is still in flight: no second one starts.
        await clock.advance(5000);
        assert.equal(ticks.length, 1);
        finishTick();
        await settle();
        await clock.advance(1000);
        assert.equal(ticks.length, 2);

        view.close();
        finishTick();
        await settle();
        assert.equal(clock.pending, 0);
        await clock.advance(10000);
        assert.equal(ticks.length, 2);
    });

    test('the next wait can depend on the last tick, and a failing tick keeps the timer going', async () => {
        const { clock, view } = openView();
        let busy = true;
        const times = [];
        let elapsed = 0;
        view.every(() => (busy ? 2000 : 15000), () => {
            times.push(elapsed);
            busy = false;
            throw new Error('read failed');
        });
        for (; elapsed < 40000; elapsed += 1000)
            await clock.advance(1000);
        // Fired at 2 s (busy), then every 15 s.
        assert.deepEqual(times, [1000, 16000, 31000]);
    });

    test('timers can be stopped one by one, and none start on a closed view', async () => {
        const { clock, view } = openView();
        const fired = [];
        const stopRepeat = view.every(100, () => fired.push('every'));
        const cancelOnce = view.after(50, () => fired.push('cancelled'));
        view.after(50, () => fired.push('after'));
        cancelOnce();
        await clock.advance(150);
        stopRepeat();
        await clock.advance(1000);
        assert.deepEqual(fired, ['after', 'every']);
        assert.equal(clock.pending, 0);

        view.close();
        view.after(10, () => fired.push('late'));
        view.every(10, () => fired.push('late'));
        assert.equal(clock.pending, 0);
    });

    test('listening ends with the view and replies to a closed view are dropped', async () => {
        const { bridge, view } = openView();
        const seen = [];
        view.listen('update-available', (payload) => seen.push(payload));
        const read = view.call('data_status');
        const failing = view.call('export_data');
        let settled = false;
        read.then(() => { settled = true; });
        failing.catch(() => { settled = true; });
        bridge.emit('update-available', 1);

        view.close();
        assert.equal(bridge.listenerCount('update-available'), 0);
        bridge.emit('update-available', 2);
        bridge.call('data_status').reply.resolve({});
        bridge.call('export_data').reply.reject('disk full');
        await settle();
        assert.deepEqual(seen, [1]);
        assert.equal(settled, false);
    });

    test('a bridge that cannot listen is no failure of the view', () => {
        const bridge = { ...scriptedBridge(), listen() { throw new Error('no events here'); } };
        const view = createView(bridge, fakeClock());
        assert.doesNotThrow(() => view.listen('mcp-ask', () => {}));
        assert.doesNotThrow(() => view.close());
    });

    test('after the paint: a view that left runs nothing, an open one runs once', async () => {
        const clock = fakeClock();
        const bridge = scriptedBridge();
        const ran = [];
        const open = createView(bridge, clock);
        const closed = createView(bridge, clock);
        open.afterPaint(() => ran.push('open'));
        closed.afterPaint(() => ran.push('closed'));
        closed.close();
        assert.deepEqual(ran, []);
        await clock.paint();
        await clock.paint();
        assert.deepEqual(ran, ['open']);
    });

    // The system clock: after the frame when one is drawn, after a bounded wait when none is (a
    // window not shown draws no frames), and once either way.
    const frameCases = [
        { name: 'a frame drawn at once', frames: true },
        { name: 'no frame at all', frames: false },
    ];
    const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    for (const c of frameCases) {
        test(`the system clock's after-paint with ${c.name}`, async () => {
            const saved = globalThis.requestAnimationFrame;
            globalThis.requestAnimationFrame = c.frames ? (callback) => setTimeout(callback, 1) : () => {};
            try {
                let runs = 0;
                const started = Date.now();
                systemClock().afterPaint(() => { runs += 1; });
                assert.equal(runs, 0);
                while (runs === 0 && Date.now() - started < 10000)
                    await pause(5);
                assert.equal(runs, 1);
                if (!c.frames)
                    assert.ok(Date.now() - started >= PAINT_WAIT_MS - 5, 'ran before the wait for a frame was over');
                // The other way of getting there runs nothing a second time.
                await pause(PAINT_WAIT_MS + 20);
                assert.equal(runs, 1);
            } finally {
                globalThis.requestAnimationFrame = saved;
            }
        });
    }
});

describe('update card', () => {
    const info = { version: '0.2.0', current: '0.1.0', url: 'https://example.org/download/linux' };
    const cardText = 'Welkinor 0.2.0 is out. You have 0.1.0. Download it and install it over this one: '
        + 'your jobs, settings and keys stay.Download 0.2.0';

    test('update_status at start shows the card between the lead and the core line', async () => {
        const page = await mainPage();
        assert.deepEqual(page.bridge.call('update_status').args, {});
        assert.equal(page.updateCard(), undefined);
        page.bridge.call('update_status').reply.resolve(info);
        await settle();

        const card = page.updateCard();
        assert.equal(card.textContent, cardText);
        assert.equal(card.find((e) => e.tagName === 'STRONG').textContent, 'Welkinor 0.2.0 is out.');
        const order = page.shell().children.map((e) => e.textContent);
        assert.equal(order[1], 'Your AI coworkers, on your own computer.');
        assert.equal(order[2], cardText);
        assert.match(order[3], /^Core 0\.1\.0 running/);
        // The ask cards' column, empty while nothing is asked.
        assert.equal(order[4], '');
        assert.match(order[5], /^Waiting for your OK /);
    });

    const quiet = [
        { name: 'null', settle: (reply) => reply.resolve(null) },
        { name: 'a failure', settle: (reply) => reply.reject('Command update_status not found') },
    ];
    for (const q of quiet) {
        test(`update_status answering ${q.name} shows nothing, and the event still shows the card`, async () => {
            const page = await mainPage();
            q.settle(page.bridge.call('update_status').reply);
            await settle();
            assert.equal(page.updateCard(), undefined);
            assert.equal(page.shell().find((e) => e.className === 'error'), undefined);

            page.bridge.emit('update-available', { ...info, version: '0.3.0<script>' });
            const card = page.updateCard();
            assert.equal(card.find((e) => e.tagName === 'STRONG').textContent, 'Welkinor 0.3.0<script> is out.');
            assert.ok(card.byText('BUTTON', 'Download 0.3.0<script>'));
        });
    }

    test('an event replaces what update_status said, and a null reply does not hide the card', async () => {
        const page = await mainPage();
        page.bridge.emit('update-available', info);
        page.bridge.call('update_status').reply.resolve(null);
        await settle();
        assert.ok(page.updateCard().byText('BUTTON', 'Download 0.2.0'));
        page.bridge.emit('update-available', { ...info, version: '0.2.1' });
        assert.ok(page.updateCard().byText('BUTTON', 'Download 0.2.1'));
        page.bridge.emit('update-available', null);
        assert.ok(page.updateCard().byText('BUTTON', 'Download 0.2.1'));
    });

    test('"Download" calls update_open; its failure shows below the button until the next press', async () => {
        const page = await mainPage();
        page.bridge.emit('update-available', info);
        page.updateCard().byText('BUTTON', 'Download 0.2.0').click();
        assert.deepEqual(page.bridge.last('update_open').args, {});
        page.bridge.last('update_open').reply.reject('could not open your browser: <b>no handler</b>');
        await settle();
        const card = page.updateCard();
        assert.equal(card.children.length, 3);
        assert.equal(card.children[1].className, 'row');
        assert.equal(card.children[2].className, 'error');
        assert.equal(card.children[2].textContent, 'could not open your browser: <b>no handler</b>');

        page.updateCard().byText('BUTTON', 'Download 0.2.0').click();
        assert.equal(page.updateCard().byClass('error'), undefined);
        page.bridge.last('update_open').reply.resolve(null);
        await settle();
        assert.equal(page.updateCard().byClass('error'), undefined);
        assert.equal(page.bridge.count('update_open'), 2);
    });
});

describe('"Your data" card', () => {
    const dbPath = '/home/p/.local/share/com.bramblight.welkinor/welkinor.db';
    const kept = 'Passwords and keys are kept in your computer\'s keychain, never in that file.';
    const where = `Everything Welkinor knows is in one file on this computer: ${dbPath}`;

    function statusLines(card) {
        return card.children[1].children.map((line) => [line.className, line.textContent]);
    }

    const statuses = [
        {
            name: 'a working keychain',
            status: { dbPath, schemaVersion: 3, connections: 2, keychain: { ok: true, message: null }, startupError: null },
            lines: [['meta', where], ['ok', kept]],
        },
        {
            name: 'a keychain failure',
            status: {
                dbPath, schemaVersion: 3, connections: 0, startupError: null,
                keychain: { ok: false, message: 'The keychain did not keep a test entry. <i>Make sure</i> it runs.' },
            },
            lines: [['meta', where], ['warn', 'The keychain did not keep a test entry. <i>Make sure</i> it runs.']],
        },
        {
            name: 'a start-up error',
            status: {
                dbPath, schemaVersion: 0, connections: 0, keychain: { ok: true, message: null },
                startupError: 'could not open <b>x</b>: file is not a database',
            },
            lines: [['error banner', 'could not open <b>x</b>: file is not a database'], ['meta', where], ['ok', kept]],
        },
    ];
    for (const s of statuses) {
        test(`draws the status with ${s.name}`, async () => {
            const page = await mainPage();
            const card = page.dataCard();
            assert.equal(card.children[0].tagName, 'H2');
            assert.deepEqual(statusLines(card), []);
            assert.deepEqual(page.bridge.call('data_status').args, {});
            page.bridge.call('data_status').reply.resolve(s.status);
            await settle();
            assert.deepEqual(statusLines(card), s.lines);
            assert.equal(card.find((e) => e.tagName === 'CODE').textContent, dbPath);
        });
    }

    test('a failed data_status shows its text in the error line, below the buttons', async () => {
        const page = await mainPage();
        page.bridge.call('data_status').reply.reject('database is locked <script>');
        await settle();
        const card = page.dataCard();
        assert.deepEqual(statusLines(card), []);
        assert.equal(card.children.at(-1).textContent, 'database is locked <script>');
        assert.equal(card.children.at(-1).children[0].className, 'error');
        assert.ok(card.byText('BUTTON', 'Export my data'));
    });

    test('"Export my data" shows the saved path; a failure shows its text and the next press clears it', async () => {
        const page = await mainPage();
        const card = page.dataCard();
        const exportButton = card.byText('BUTTON', 'Export my data');

        exportButton.click();
        assert.deepEqual(page.bridge.last('export_data').args, {});
        page.bridge.last('export_data').reply.reject('could not copy the data file: disk I/O error');
        await settle();
        assert.equal(card.byClass('error').textContent, 'could not copy the data file: disk I/O error');

        exportButton.click();
        assert.equal(card.byClass('error'), undefined);
        const path = '/home/p/Downloads/welkinor-export-20261214-101500.zip';
        page.bridge.last('export_data').reply.resolve(path);
        await settle();
        const note = card.byClass('meta');
        assert.equal(note.textContent, `Saved to ${path}`);
    });

    // The card with its confirmation open and the word typed.
    async function confirming(typed) {
        const page = await mainPage();
        page.bridge.call('data_status').reply.resolve(statuses[0].status);
        await settle();
        const card = page.dataCard();
        card.byText('BUTTON', 'Delete everything').click();
        const panel = card.byClass('confirm');
        const input = panel.find((e) => e.tagName === 'INPUT');
        input.typeText(typed);
        return { page, card, panel, input, confirm: panel.byText('BUTTON', 'Delete everything') };
    }

    test('the confirmation: text, focus, and the button only for the exact word', async () => {
        const { page, card, panel, input, confirm } = await confirming('');
        assert.equal(panel.children[0].textContent,
            'This deletes every job, run, approval and connection, and removes their passwords and keys from your keychain; '
            + 'those of Welkinor\'s other data folders stay. It cannot be undone. Type DELETE to confirm.');
        assert.equal(panel.children[0].find((e) => e.tagName === 'STRONG').textContent, 'DELETE');
        assert.equal(page.doc.activeElement, input);
        assert.equal(confirm.className, 'danger');
        // The opener leaves the row while the confirmation is open.
        assert.deepEqual(card.byClass('row').children.map((b) => b.textContent), ['Export my data']);

        for (const typed of ['', 'delete', 'Delete', ' DELETE', 'DELETE ', 'DELET', 'DELETED']) {
            input.typeText(typed);
            assert.equal(confirm.disabled, true, JSON.stringify(typed));
            confirm.click();
        }
        input.typeText('DELETE');
        assert.equal(confirm.disabled, false);
        assert.equal(page.bridge.count('delete_everything'), 0);
    });

    test('Cancel closes the confirmation and empties the input', async () => {
        const { card, panel, input } = await confirming('DEL');
        panel.byText('BUTTON', 'Cancel').click();
        assert.equal(card.byClass('confirm'), undefined);
        assert.equal(input.value, '');
        card.byText('BUTTON', 'Delete everything').click();
        assert.equal(card.byClass('confirm').byText('BUTTON', 'Delete everything').disabled, true);
    });

    test('a refused deletion shows the text unchanged and leaves the confirmation open', async () => {
        const { page, card, input, confirm } = await confirming('DELETE');
        confirm.click();
        assert.deepEqual(page.bridge.last('delete_everything').args, { confirm: 'DELETE' });
        page.bridge.last('delete_everything').reply.reject('A job is running right now. Wait until it finishes, then delete.');
        await settle();
        assert.equal(card.byClass('error').textContent, 'A job is running right now. Wait until it finishes, then delete.');
        assert.ok(card.byClass('confirm'));
        assert.equal(input.value, 'DELETE');
        assert.equal(page.bridge.count('data_status'), 1);

        // Trying again clears the error at once.
        confirm.click();
        assert.equal(card.byClass('error'), undefined);
    });

    const othersStay = 'The passwords and keys of Welkinor\'s other data folders stay in your keychain.';
    const deletions = [
        { name: 'every secret removed', left: [], note: `Everything is deleted. Welkinor is back to a fresh start. ${othersStay}` },
        {
            name: 'secrets left in the keychain',
            left: ['com.bramblight.welkinor / connection-3', 'com.bramblight.welkinor / connection-7'],
            note: 'Your data is deleted, but 2 saved password(s) could not be removed from your keychain. Remove these '
                + 'entries in your keychain manager: com.bramblight.welkinor / connection-3, com.bramblight.welkinor / connection-7. '
                + othersStay,
        },
        {
            name: 'the secrets of a data file that could not be read',
            left: ['com.bramblight.welkinor / the passwords and keys of the data file that could not be opened'],
            note: 'Your data is deleted, but 1 saved password(s) could not be removed from your keychain. Remove these '
                + 'entries in your keychain manager: com.bramblight.welkinor / the passwords and keys of the data file '
                + `that could not be opened. ${othersStay}`,
        },
    ];
    for (const d of deletions) {
        test(`a deletion with ${d.name} closes the confirmation, notes it and reads the status again`, async () => {
            const { page, card, input, confirm } = await confirming('DELETE');
            confirm.click();
            page.bridge.last('delete_everything').reply.resolve({ keychainLeft: d.left });
            await settle();
            assert.equal(card.byClass('confirm'), undefined);
            assert.equal(input.value, '');
            assert.deepEqual(card.byClass('row').children.map((b) => b.textContent), ['Export my data', 'Delete everything']);
            assert.equal(card.children.at(-2).textContent, d.note);
            assert.equal(card.children.at(-2).children[0].className, 'meta');

            assert.equal(page.bridge.count('data_status'), 2);
            page.bridge.last('data_status').reply.resolve({
                dbPath: '/new/welkinor.db', schemaVersion: 3, connections: 0, keychain: { ok: true, message: null }, startupError: null,
            });
            await settle();
            assert.equal(card.find((e) => e.tagName === 'CODE').textContent, '/new/welkinor.db');
        });
    }

    test('a deletion draws every other card afresh: each reads again, and the old ones neither poll nor listen', async () => {
        const { page, card, confirm } = await confirming('DELETE');
        // What the cards read when drawn; the data card reads its status again by itself.
        const cardReads = (calls) => calls.map((c) => c.cmd).filter((cmd) => !['wizard_done', 'core_info', 'data_status'].includes(cmd));
        const firstReads = cardReads(page.bridge.calls);
        const before = [...page.shell().children];
        const pending = page.clock.pending;

        confirm.click();
        const asked = page.bridge.calls.length;
        page.bridge.last('delete_everything').reply.resolve({ keychainLeft: [] });
        await settle();

        assert.deepEqual(cardReads(page.bridge.calls.slice(asked)), firstReads);
        const after = page.shell().children;
        assert.equal(after.length, before.length);
        // The update, asks, approvals, jobs, mail, invoices, phone, AI and connector cards.
        assert.equal(before.filter((node) => !after.includes(node)).length, 9);
        assert.ok(after.includes(card));
        assert.equal(card.children.at(-2).textContent, 'Everything is deleted. Welkinor is back to a fresh start. '
            + 'The passwords and keys of Welkinor\'s other data folders stay in your keychain.');
        // The old cards' timers and listening ended with them.
        assert.equal(page.clock.pending, pending);
        assert.equal(page.bridge.listenerCount('update-available'), 1);
        assert.equal(page.bridge.listenerCount('mcp-ask'), 1);
    });
});

describe('view replacement', () => {
    test('the page drawn anew leaves no listening, and the old page\'s late replies draw nothing', async () => {
        const page = await mainPage();
        const oldShell = page.shell();
        assert.equal(page.bridge.listenerCount('update-available'), 1);

        // "Run setup again": the wizard's first step has no check, so only the asks above it
        // listen and wait for their next read.
        oldShell.byText('BUTTON', 'Run setup again').click();
        page.bridge.call('wizard_set_done').reply.resolve(null);
        await settle();
        const wizard = page.shell();
        assert.notEqual(wizard, oldShell);
        assert.equal(wizard.children[0].textContent, 'Set up Welkinor');
        assert.equal(page.bridge.listenerCount('update-available'), 0);
        assert.equal(page.bridge.listenerCount('mcp-ask'), 1);
        assert.equal(page.clock.pending, 1);

        // The old page's reads answer late: nothing draws.
        page.bridge.call('update_status').reply.resolve({ version: '9.0.0', current: '0.1.0', url: 'https://example.org/' });
        page.bridge.call('data_status').reply.reject('late failure');
        await settle();
        assert.equal(oldShell.byClass('card update'), undefined);
        assert.equal(oldShell.byClass('error'), undefined);
        assert.equal(wizard.byClass('error'), undefined);

        // Skipping the wizard draws the main page afresh: one listening, its own reads.
        wizard.byText('BUTTON', 'Skip setup').click();
        page.bridge.last('wizard_set_done').reply.resolve(null);
        await settle();
        assert.equal(page.bridge.listenerCount('update-available'), 1);
        assert.equal(page.bridge.listenerCount('mcp-ask'), 1);
        // Only the new page's asks, approval list, jobs list and connector status wait for their next read.
        assert.equal(page.clock.pending, 4);
        assert.equal(page.bridge.count('update_status'), 2);
        // The data card reads its status once it has been painted.
        assert.equal(page.bridge.count('data_status'), 1);
        await page.clock.paint();
        assert.equal(page.bridge.count('data_status'), 2);

        page.bridge.emit('update-available', { version: '0.2.0', current: '0.1.0', url: 'https://example.org/' });
        assert.ok(page.updateCard());
        assert.equal(oldShell.byClass('card update'), undefined);
    });
});
