// The main page's "Jobs" card against the stand-in document, a scripted bridge and a clock the
// test moves: how often it reads the list, the last run line, the history table and the trust
// confirmation.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, settle } from './page_fakes.mjs';

const RUN = { id: 7, jobId: 'inbox-triage', startedAt: '2026-12-14T08:00:00.000Z', finishedAt: '2026-12-14T08:01:00.000Z',
    status: 'ok', summary: 'Sorted 3 messages.', error: null, dryRun: false, items: 3, proposals: 1 };
const TRIAGE = { id: 'inbox-triage', name: 'Inbox triage', description: 'Sorts new mail.', connectors: ['mail'], usesAi: true,
    enabled: false, schedule: { type: 'every_hours', n: 2, from: '07:00', to: '20:00' }, trust: 'ask', lastRunAt: null,
    nextRunAt: null, running: false, lastRun: null };

async function jobsPage(jobs) {
    const page = await mainPage();
    page.bridge.last('jobs_list').reply.resolve(jobs);
    await settle();
    const card = () => page.card('Jobs');
    // The approval card reads the list once too, for the job names.
    const reads = () => page.bridge.count('jobs_list') - 1;
    return { ...page, card, reads, job: () => card().byClass('job') };
}

async function answer(page, cmd, value) {
    page.bridge.last(cmd).reply.resolve(value);
    await settle();
}

describe('the jobs card', () => {
    test('reads the list every 15 s, every 2 s while a job runs, and 15 s again after', async () => {
        const page = await jobsPage([TRIAGE]);
        const { reads } = page;
        await page.clock.advance(14999);
        assert.equal(reads(), 1);
        await page.clock.advance(1);
        assert.equal(reads(), 2);

        await answer(page, 'jobs_list', [{ ...TRIAGE, running: true, lastRun: { ...RUN, status: 'running' } }]);
        assert.equal(page.job().byClass('meta').textContent, 'Sorts new mail.');
        assert.ok(page.job().find((e) => e.textContent === 'Running now…'));
        assert.equal(page.job().byText('BUTTON', 'Run now').disabled, true);
        await page.clock.advance(2000);
        assert.equal(reads(), 3);

        await answer(page, 'jobs_list', [{ ...TRIAGE, lastRun: RUN }]);
        await page.clock.advance(2000);
        assert.equal(reads(), 3, 'no job runs: back to the slow poll');
        await page.clock.advance(13000);
        assert.equal(reads(), 4);
        await answer(page, 'jobs_list', [{ ...TRIAGE, lastRun: RUN }]);
        await page.clock.advance(15000);
        assert.equal(reads(), 5, 'one poll at a time');
    });

    const lastRuns = [
        { status: 'ok', dryRun: false, className: 'ok', line: /^Done \S.*: Sorted 3 messages\.$/ },
        { status: 'paused', dryRun: true, className: 'warn-text', line: /^Paused \(dry run\) \S.*: Sorted 3 messages\.$/ },
        { status: 'failed', dryRun: false, summary: null, error: 'No mailbox.', className: 'error', line: /^Failed \S.*: No mailbox\.$/ },
    ];
    for (const c of lastRuns) {
        test(`a last run with status ${c.status} reads as its label in class ${c.className}, then its digest`, async () => {
            const run = { ...RUN, status: c.status, dryRun: c.dryRun, summary: 'summary' in c ? c.summary : RUN.summary, error: c.error ?? null };
            const page = await jobsPage([{ ...TRIAGE, lastRun: run }]);
            const line = page.job().byClass(c.className);
            assert.match(line.textContent, c.line);
            assert.deepEqual(page.bridge.last('job_run_digest').args, { runId: 7 });
            await answer(page, 'job_run_digest', 'Digest text');
            assert.equal(page.job().byClass('digest').textContent, 'Digest text');

            // The same run on the next read is not read again.
            await page.clock.advance(15000);
            await answer(page, 'jobs_list', [{ ...TRIAGE, lastRun: run }]);
            assert.equal(page.bridge.count('job_run_digest'), 1);
        });
    }

    test('the history lists runs with what they looked at, and is read again when the last run changes', async () => {
        const page = await jobsPage([{ ...TRIAGE, lastRun: RUN }]);
        page.job().byText('BUTTON', 'History').click();
        assert.deepEqual(page.bridge.last('job_runs').args, { id: 'inbox-triage', limit: 10 });
        await answer(page, 'job_runs', []);
        assert.equal(page.job().byClass('runs').textContent, 'No runs yet.');
        assert.ok(page.job().byText('BUTTON', 'Hide history'));

        const runs = [
            { ...RUN, id: 9, dryRun: true, proposals: 0 },
            { ...RUN, id: 8, status: 'failed', summary: null, error: 'Timed out.', items: 0, proposals: 0 },
            RUN,
        ];
        await page.clock.advance(15000);
        await answer(page, 'jobs_list', [{ ...TRIAGE, lastRun: runs[0] }]);
        assert.equal(page.bridge.count('job_runs'), 2);
        await answer(page, 'job_runs', runs);
        const rows = page.job().byClass('runs').children.map((row) => row.children.slice(1).map((cell) => cell.textContent));
        assert.deepEqual(rows, [
            ['Done · dry', 'Sorted 3 messages. (3 looked at)'],
            ['Failed', 'Timed out.'],
            ['Done', 'Sorted 3 messages. (3 looked at, 1 proposed)'],
        ]);

        // A failed read leaves the table as it was.
        await page.clock.advance(15000);
        await answer(page, 'jobs_list', [{ ...TRIAGE, lastRun: { ...runs[0], id: 10 } }]);
        page.bridge.last('job_runs').reply.reject('database is locked');
        await settle();
        assert.equal(page.job().byClass('runs').children.length, 3);
    });

    test('choosing to send without asking waits for the typed name, and Cancel sends nothing', async () => {
        const page = await jobsPage([TRIAGE]);
        const select = () => page.job().find((e) => e.tagName === 'SELECT');
        select().value = 'auto';
        select().dispatch('change');
        const input = page.job().byClass('confirm').find((e) => e.tagName === 'INPUT');
        const confirm = page.job().byText('BUTTON', 'Confirm');
        assert.equal(page.doc.activeElement, input);
        for (const typed of ['Inbox', 'inbox triage', 'Inbox  triage']) {
            input.typeText(typed);
            assert.equal(confirm.disabled, true, typed);
        }
        page.job().byText('BUTTON', 'Cancel').click();
        assert.equal(page.job().byClass('confirm'), undefined);
        assert.equal(select().value, 'ask');
        assert.equal(page.bridge.count('job_set_trust'), 0);

        select().value = 'auto';
        select().dispatch('change');
        assert.equal(input.value, '');
        input.typeText(' Inbox triage  ');
        confirm.click();
        assert.deepEqual(page.bridge.last('job_set_trust').args, { id: 'inbox-triage', trust: 'auto', confirmName: ' Inbox triage  ' });
        page.bridge.last('job_set_trust').reply.reject('Type the job name exactly to confirm.');
        await settle();
        assert.ok(page.job().byClass('confirm'), 'a refusal leaves the panel open');
        assert.equal(page.job().byClass('error').textContent, ' Type the job name exactly to confirm.');

        confirm.click();
        await answer(page, 'job_set_trust', null);
        assert.equal(page.job().byClass('confirm'), undefined);
        assert.equal(page.reads(), 2, 'the list is read again');
    });

    describe('the schedule editor', () => {
        async function openEditor() {
            const page = await jobsPage([TRIAGE]);
            page.job().byText('BUTTON', 'change').click();
            const editor = () => page.job().byClass('setup row');
            const hours = editor().byClass('hours');
            return { page, editor, hours, save: () => editor().byText('BUTTON', 'Save') };
        }

        test('hours outside 1 to 24 are refused beside the field and nothing is sent', async () => {
            const { page, editor, hours, save } = await openEditor();
            for (const typed of ['0', '', '25', '1.5', '-2']) {
                hours.typeText(typed);
                save().click();
                await settle();
                assert.equal(page.bridge.count('job_set_schedule'), 0, `"${typed}" was sent`);
                assert.equal(editor().byClass('error')?.textContent, 'Enter a whole number of hours from 1 to 24.', typed);
                assert.equal(page.doc.activeElement, hours);
            }
            hours.typeText('24');
            save().click();
            assert.deepEqual(page.bridge.last('job_set_schedule').args,
                { id: 'inbox-triage', schedule: { type: 'every_hours', n: 24, from: '07:00', to: '20:00' } });
            assert.equal(editor().byClass('error'), undefined, 'a new try clears the old reason');
        });

        test('a refusal keeps the editor open with the reason; success closes it and reads the list', async () => {
            const { page, editor, save } = await openEditor();
            const [from, to] = editor().findAll((e) => e.tagName === 'INPUT' && e.type === 'time');
            from.value = '19:00';
            to.value = '09:00';
            save().click();
            assert.equal(save().disabled, true, 'one save at a time');
            page.bridge.last('job_set_schedule').reply.reject('the start time must be before the end time');
            await settle();
            assert.ok(editor(), 'the editor stays open');
            assert.equal(editor().byClass('error').textContent, 'the start time must be before the end time');
            assert.equal(from.value, '19:00', 'what was typed stays');
            assert.equal(page.job().findAll((e) => e.className === 'error').length, 1, 'the reason shows once, in the editor');
            assert.equal(save().disabled, false);

            from.value = '08:00';
            save().click();
            await answer(page, 'job_set_schedule', null);
            assert.equal(editor(), undefined);
            assert.equal(page.reads(), 2, 'the list is read again');
        });
    });
});
