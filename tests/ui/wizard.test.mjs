// The setup wizard under node: its frame and navigation, the step checks, "See it work" with its
// dry run, "Switch on", and the ways out. The embedded cards are stand-ins here (each card has
// tests of its own), except in the one test that draws the wizard through the page.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { element } from '../../ui/elements.js';
import { createView } from '../../ui/view.js';
import { WIZARD_STEPS, setupWizard } from '../../ui/wizard.js';
import { mailCardSlot } from '../../ui/shared_cards.js';
import { NO_MAIL, TOO_LONG } from '../../ui/wizard_see_it_work.js';
import { startPage } from '../../ui/page.js';
import { answer, fakeClock, fakeDocument, pageShell, refuse, scriptedBridge, settle } from './page_fakes.mjs';

const stubCards = {
    ai: (doc) => element(doc, 'div', 'card', element(doc, 'h2', null, 'AI')),
    mail: (doc) => element(doc, 'div', 'card', element(doc, 'h2', null, 'Your mail')),
    phone: (doc) => element(doc, 'div', 'card', element(doc, 'h2', null, 'Your phone')),
};

// The wizard in a view of its own, with stand-in cards unless `cards` names others.
function openWizard(cards = stubCards) {
    const doc = fakeDocument();
    const bridge = scriptedBridge();
    const clock = fakeClock();
    const view = createView(bridge, clock);
    const page = { doc, bridge, clock, view, finished: 0 };
    page.shell = setupWizard(doc, view, bridge, { onFinished: () => { page.finished += 1; }, cards });
    doc.root.append(page.shell);
    page.button = (label) => page.shell.byText('BUTTON', label);
    page.navLabels = () => page.shell.byClass('row wizard-nav').children.map((b) => b.textContent);
    page.stepClasses = () => page.shell.byClass('wizard-steps').children.map((li) => [li.textContent, li.className]);
    page.content = () => page.shell.children[2];
    return page;
}

// Presses forward buttons from Welcome until `step`, passing each check on the way.
async function walkTo(page, step) {
    const passing = { ai_settings: { fast: { connectionId: 1, model: 'm' }, strong: null }, mail_list: [{ id: 1 }] };
    for (let index = 0; index < WIZARD_STEPS.indexOf(step); ++index) {
        const current = WIZARD_STEPS[index];
        const command = { AI: 'ai_settings', Mail: 'mail_list', Phone: 'phone_status' }[current];
        if (command === 'phone_status')
            await refuse(page, command, 'Command phone_status not found');
        else if (command)
            await answer(page, command, passing[command]);
        const forward = page.shell.byClass('row wizard-nav').children.find((b) => b.className === 'primary');
        forward.click();
        await settle();
    }
}

describe('the wizard frame', () => {
    test('each step marks the ones before as done, names its buttons, and Back goes one step back', async () => {
        const page = openWizard();
        assert.equal(page.shell.className, 'shell');
        assert.equal(page.shell.children[0].textContent, 'Set up Welkinor');
        const expected = [
            ['Welcome', ['Start', 'Skip setup']],
            ['AI', ['Back', 'Next', 'Skip setup']],
            ['Mail', ['Back', 'Next', 'Skip setup']],
            ['Phone', ['Back', 'Skip for now', 'Skip setup']],
            ['See it work', ['Back', 'Next', 'Skip setup']],
            ['Switch on', ['Back', 'Finish without switching on']],
        ];
        for (const [index, [step, labels]] of expected.entries()) {
            const walked = openWizard();
            await walkTo(walked, step);
            assert.deepEqual(walked.stepClasses(), WIZARD_STEPS.map((name, i) => [name, i === index ? 'now' : i < index ? 'done' : '']),
                step);
            assert.deepEqual(walked.navLabels(), labels, step);
            assert.equal(walked.shell.byClass('row wizard-nav').children.at(-1).className, 'link', step);
            if (index > 0) {
                walked.button('Back').click();
                await settle();
                assert.equal(walked.stepClasses()[index - 1][1], 'now', `Back from ${step}`);
            }
        }
    });

    test('the step texts and the embedded cards stand in their steps', async () => {
        const page = openWizard();
        assert.equal(page.content().textContent,
            'Your AI coworker, on your own computer'
            + 'Welkinor reads your inbox, sorts it, and drafts the replies that need you. It sends nothing until you say so.'
            + 'Setup takes about ten minutes: an AI to think with, your mailbox, and if you like, your phone for approvals. '
            + 'Then you see it work on your last two days of mail, without anything being sent, moved or marked read.');
        const steps = [
            ['AI', 'Pick the AI Welkinor thinks with. It runs on your own account, so Bramblight never sees your mail. '
                + 'A free Gemini key is enough.', 'AI'],
            ['Mail', 'Connect the mailbox to sort. Most providers want an app password: a separate password only for Welkinor, '
                + 'which you can cancel at any time without changing your real one. The steps for your provider appear when you pick it.',
            'Your mail'],
            ['Phone', 'Optional. Get the morning summary on your phone and approve replies from there. You can add this later.',
                'Your phone'],
        ];
        for (const [step, text, card] of steps) {
            const walked = openWizard();
            await walkTo(walked, step);
            const [line, embedded] = walked.content().children;
            assert.equal(line.className, 'meta');
            assert.equal(line.textContent, text);
            assert.equal(embedded.className, 'card');
            assert.equal(embedded.children[0].textContent, card);
        }
        const mail = openWizard();
        await walkTo(mail, 'Mail');
        assert.equal(mail.content().find((e) => e.tagName === 'B').textContent, 'app password');
    });

    test('the wizard through the page embeds the main page\'s own AI card', async () => {
        const doc = fakeDocument();
        const bridge = scriptedBridge();
        const started = startPage(doc, bridge, fakeClock());
        bridge.call('wizard_done').reply.resolve(false);
        await started;
        const shell = pageShell(doc);
        shell.byText('BUTTON', 'Start').click();
        await settle();
        bridge.call('ai_presets').reply.resolve([]);
        await settle();
        assert.ok(shell.find((e) => e.className === 'card' && e.children[0]?.textContent === 'AI'));
    });
});

describe('step checks', () => {
    const ai = (fast, strong) => ({ fast, strong, spend: {} });
    const choice = { connectionId: 1, model: 'm' };
    // Per step: the replies that pass and fail its check, and its forward button while failing.
    const checks = [
        { step: 'AI', command: 'ai_settings', pass: [ai(choice, null), ai(null, choice)], fail: [ai(null, null), null],
            failing: { label: 'Next', disabled: true, title: 'Add an AI first' }, passing: 'Next' },
        { step: 'Mail', command: 'mail_list', pass: [[{ id: 1 }]], fail: [[], null],
            failing: { label: 'Next', disabled: true, title: 'Connect a mailbox first' }, passing: 'Next' },
        { step: 'Phone', command: 'phone_status',
            pass: [{ telegram: { paired: true }, ntfy: { configured: false } }, { telegram: { paired: false }, ntfy: { configured: true } }],
            fail: [{ telegram: { paired: false }, ntfy: { configured: false } }, {}],
            failing: { label: 'Skip for now', disabled: false }, passing: 'Next' },
    ];
    const forwardButton = (page) => page.shell.byClass('row wizard-nav').children.find((b) => b.className === 'primary');

    for (const c of checks) {
        test(`"${c.step}": checked at once and every 2 s; a passing reply enables the way on, a failing one takes it back`, async () => {
            const page = openWizard();
            await walkTo(page, c.step);
            assert.equal(page.bridge.count(c.command), 1, 'the check runs at once');
            const expectFailing = (what) => {
                const forward = forwardButton(page);
                assert.equal(forward.textContent, c.failing.label, what);
                assert.equal(forward.disabled, c.failing.disabled, what);
                if (c.failing.title)
                    assert.equal(forward.title, c.failing.title, what);
            };
            expectFailing('before any reply');

            const replies = [...c.pass.map((r) => [r, true]), ...c.fail.map((r) => [r, false]), [undefined, false]];
            for (const [reply, passes] of replies) {
                const what = `after ${JSON.stringify(reply) ?? 'a failed call'}`;
                if (reply === undefined)
                    await refuse(page, c.command, 'database is locked');
                else
                    await answer(page, c.command, reply);
                if (passes) {
                    assert.equal(forwardButton(page).textContent, c.passing, what);
                    assert.equal(forwardButton(page).disabled, false, what);
                } else {
                    expectFailing(what);
                }
                // A failed check shows no message.
                assert.equal(page.shell.byClass('error'), undefined);
                await page.clock.advance(2000);
            }
            assert.equal(page.bridge.count(c.command), 1 + replies.length);
        });
    }

    test('a check that answers after its step was left changes nothing, and the left step checks no more', async () => {
        const page = openWizard();
        await walkTo(page, 'Mail');
        // The AI check passed on the way; Back keeps its flag, and the Mail check's late reply is dropped.
        page.button('Back').click();
        await settle();
        const pending = page.bridge.last('mail_list');
        pending.reply.resolve([{ id: 1 }]);
        await settle();
        const mailChecks = page.bridge.count('mail_list');
        assert.equal(forwardButton(page).disabled, false, 'the AI flag is kept');
        assert.equal(page.bridge.count('ai_settings'), 2, 'back on AI, its check runs at once');
        await page.clock.advance(10000);
        assert.equal(page.bridge.count('mail_list'), mailChecks, 'the Mail check stopped with its step');

        // The AI check itself runs on while AI is shown.
        await answer(page, 'ai_settings', ai(null, null));
        assert.equal(forwardButton(page).disabled, true, 'the AI check runs on while AI is shown');
    });

    test('the steps without a check call nothing on their own', async () => {
        const page = openWizard();
        await page.clock.advance(10000);
        assert.deepEqual(page.bridge.calls, []);
    });
});

describe('leaving the wizard', () => {
    const ways = [
        { name: '"Skip setup" on Welcome', step: 'Welcome', label: 'Skip setup' },
        { name: '"Skip setup" on See it work', step: 'See it work', label: 'Skip setup' },
        { name: '"Finish without switching on"', step: 'Switch on', label: 'Finish without switching on' },
    ];
    for (const w of ways) {
        test(`${w.name} stores the wizard as done and then shows the main page; a failure keeps the wizard`, async () => {
            const page = openWizard();
            await walkTo(page, w.step);
            page.button(w.label).click();
            assert.deepEqual(page.bridge.last('wizard_set_done').args, { done: true });
            await refuse(page, 'wizard_set_done', 'database is locked');
            assert.equal(page.finished, 0);
            assert.equal(page.shell.byClass('error'), undefined, 'no message');

            page.button(w.label).click();
            await answer(page, 'wizard_set_done', null);
            assert.equal(page.finished, 1);
            assert.equal(page.bridge.count('job_set_enabled'), 0, 'inbox triage stays off');
        });
    }

    test('the page shows the main page once the wizard is left, and the wizard from Welcome after "Run setup again"', async () => {
        const doc = fakeDocument();
        const bridge = scriptedBridge();
        const started = startPage(doc, bridge, fakeClock());
        bridge.call('wizard_done').reply.resolve(false);
        await started;
        pageShell(doc).byText('BUTTON', 'Start').click();
        await settle();
        pageShell(doc).byText('BUTTON', 'Skip setup').click();
        bridge.last('wizard_set_done').reply.resolve(null);
        await settle();
        assert.equal(pageShell(doc).children[0].textContent, 'Welkinor');

        pageShell(doc).byText('BUTTON', 'Run setup again').click();
        bridge.last('wizard_set_done').reply.resolve(null);
        await settle();
        const wizard = pageShell(doc);
        assert.equal(wizard.children[0].textContent, 'Set up Welkinor');
        assert.equal(wizard.byClass('wizard-steps').children[0].className, 'now');
    });
});

describe('See it work', () => {
    const run = (id, fields = {}) => ({ id, jobId: 'inbox-triage', startedAt: '2026-12-14T10:00:00Z', finishedAt: '2026-12-14T10:01:00Z',
        status: 'ok', summary: `run ${id}`, error: null, dryRun: true, ...fields });
    const draft = (id, runId, fields = {}) => ({ id, runId, toAddr: `p${id}@example.org`, subject: `Subject ${id}`, body: `Body ${id}`, ...fields });
    // The job list as the core gives it: another job that sends without asking comes first.
    const jobsWith = (trust) => [{ id: 'ai-check', trust: 'auto' }, { id: 'inbox-triage', trust }];

    async function seeItWork() {
        const page = openWizard();
        await walkTo(page, 'See it work');
        page.card = () => page.content().children[0];
        page.action = () => page.card().byClass('row').children[0];
        page.result = () => page.card().children[3];
        return page;
    }

    // Presses the button with `noted` as the newest run and the start accepted.
    async function pressed(noted) {
        const page = await seeItWork();
        page.action().click();
        await settle();
        assert.equal(page.action().textContent, 'Reading your mail…');
        assert.equal(page.action().disabled, true);
        assert.deepEqual(page.bridge.last('job_runs').args, { id: 'inbox-triage', limit: 1 });
        await answer(page, 'job_runs', noted === null ? [] : [run(noted)]);
        assert.deepEqual(page.bridge.last('job_run_now').args, { id: 'inbox-triage', dryRun: true, asFirstRun: true });
        await answer(page, 'job_run_now', null);
        return page;
    }

    test('the card, its texts, and the button before a press', async () => {
        const page = await seeItWork();
        assert.equal(page.card().className, 'card');
        assert.equal(page.card().children[0].textContent, 'See it work');
        assert.equal(page.card().children[1].textContent, 'Welkinor reads the last 48 hours of your inbox, sorts each mail '
            + 'and drafts the replies that need you. This is a dry run: nothing is sent, moved or marked read.');
        assert.equal(page.action().textContent, 'Read my last two days');
        assert.equal(page.bridge.count('job_runs'), 0);
    });

    test('only the first dry run above the noted id counts: not an older one, not a later one, not a real run that ended in between', async () => {
        const page = await pressed(7);
        await page.clock.advance(1500);
        // Still the old run only, then the new dry run unfinished.
        await answer(page, 'job_runs', [run(7)]);
        await page.clock.advance(1500);
        await answer(page, 'job_runs', [run(8, { finishedAt: null, status: 'running' }), run(7)]);
        assert.equal(page.bridge.count('job_run_digest'), 0);
        // A real run and another dry run ended after it: the first dry run above the noted id is the result.
        await page.clock.advance(1500);
        await answer(page, 'job_runs', [run(10, { summary: 'a later dry run' }), run(9, { dryRun: false, summary: 'real' }), run(8), run(7)]);
        assert.deepEqual(page.bridge.last('job_runs').args, { id: 'inbox-triage', limit: 10 });
        assert.deepEqual(page.bridge.last('job_run_digest').args, { runId: 8 });
        await answer(page, 'job_run_digest', 'Needs you (1)\n• Ann: Lunch');
        assert.deepEqual(page.bridge.last('approvals_list').args, { status: null, job: 'inbox-triage' });
        // The list comes newest first; those of other runs are left out, and the drafts of the
        // digest's first mails (the run's oldest) are shown, at most two.
        await answer(page, 'approvals_list', [draft(20, 9), draft(19, 8), draft(18, 8), draft(17, 8), draft(16, 8, { subject: null }),
            draft(15, 8), draft(14, 3)]);
        await answer(page, 'jobs_list', jobsWith('ask'));

        const result = page.result();
        assert.equal(result.children[0].className, 'ok');
        assert.equal(result.children[0].textContent, 'run 8');
        assert.equal(result.children[1].tagName, 'PRE');
        assert.match(result.children[1].className, /(^| )digest( |$)/);
        assert.match(result.children[1].className, /(^| )pre( |$)/);
        assert.equal(result.children[1].textContent, 'Needs you (1)\n• Ann: Lunch');
        assert.equal(result.children[2].textContent, 'Replies it would have drafted for you');
        const blocks = result.findAll((e) => e.className === 'approval');
        assert.deepEqual(blocks.map((b) => b.children.map((c) => [c.className, c.textContent])), [
            [['meta', 'To p15@example.org'], ['subject', 'Subject 15'], ['pre body', 'Body 15']],
            [['meta', 'To p16@example.org'], ['pre body', 'Body 16']],
        ]);
        assert.equal(result.children.at(-1).textContent, 'When it runs for real, drafts like these wait for your OK before anything goes out.');
        assert.equal(page.action().textContent, 'Run it again');
        assert.equal(page.action().disabled, false);
        // The waiting has ended.
        const looks = page.bridge.count('job_runs');
        await page.clock.advance(400 * 1000);
        assert.equal(page.bridge.count('job_runs'), looks);
    });

    test('the line under the drafts says what the job\'s trust lets go out, and claims nothing it could not read', async () => {
        const UNREAD = 'When it runs for real, whether drafts like these wait for your OK depends on its Replies setting on the next step.';
        const cases = [
            { name: 'ask', jobs: jobsWith('ask'),
                line: 'When it runs for real, drafts like these wait for your OK before anything goes out.' },
            { name: 'ask-new', jobs: jobsWith('ask-new'),
                line: 'When it runs for real, drafts to people it has written to before go out without asking; the others wait for your OK.' },
            { name: 'auto', jobs: jobsWith('auto'), line: 'When it runs for real, drafts like these go out without asking.' },
            { name: 'a failed job list', refused: 'database is locked', line: UNREAD },
            { name: 'a list without inbox triage', jobs: [{ id: 'ai-check', trust: 'auto' }], line: UNREAD },
            { name: 'a level this page has no words for', jobs: jobsWith('ask-twice'), line: UNREAD },
        ];
        for (const c of cases) {
            const page = await pressed(3);
            await page.clock.advance(1500);
            await answer(page, 'job_runs', [run(4), run(3)]);
            await answer(page, 'job_run_digest', 'Needs you (1)\n• Ann: Lunch');
            await answer(page, 'approvals_list', [draft(9, 4)]);
            if (c.refused === undefined)
                await answer(page, 'jobs_list', c.jobs);
            else
                await refuse(page, 'jobs_list', c.refused);
            // The trust read is the job list's entry of inbox triage, as "Switch on" reads it.
            assert.deepEqual(page.bridge.last('jobs_list').args, {}, c.name);
            const result = page.result();
            assert.equal(result.children[0].textContent, 'run 4', c.name);
            assert.equal(result.findAll((e) => e.className === 'approval').length, 1, c.name);
            assert.deepEqual([result.children.at(-1).className, result.children.at(-1).textContent], ['meta', c.line], c.name);
            assert.equal(result.byClass('error'), undefined, `${c.name}: the run's result stands`);
            assert.equal(page.action().textContent, 'Run it again', c.name);
        }
    });

    test('an empty inbox shows the summary and the no-mail line, without a drafts section', async () => {
        for (const digest of [null, '']) {
            const page = await pressed(null);
            await page.clock.advance(1500);
            await answer(page, 'job_runs', [run(1, { summary: '0 new.' })]);
            await answer(page, 'job_run_digest', digest);
            await answer(page, 'approvals_list', []);
            await answer(page, 'jobs_list', jobsWith('auto'));
            assert.deepEqual(page.result().children.map((e) => [e.className, e.textContent]), [['ok', '0 new.'], ['meta', NO_MAIL]]);
            assert.equal(NO_MAIL, 'No mail in the last 48 hours, so there is nothing to sort yet.');
        }
    });

    test('a run that did not end ok shows its error, else its summary, else a fixed text', async () => {
        const endings = [
            [{ status: 'failed', error: 'Could not sign in', summary: 'partial' }, 'Could not sign in'],
            [{ status: 'failed', error: null, summary: 'Stopped after 3 mails' }, 'Stopped after 3 mails'],
            [{ status: 'paused', error: null, summary: null }, 'The run did not finish.'],
        ];
        for (const [fields, text] of endings) {
            const page = await pressed(4);
            await page.clock.advance(1500);
            await answer(page, 'job_runs', [run(5, fields)]);
            assert.deepEqual(page.result().children.map((e) => [e.className, e.textContent]), [['error', text]]);
            assert.equal(page.bridge.count('job_run_digest'), 0);
            assert.equal(page.action().textContent, 'Run it again');
        }
    });

    test('a failed call shows its text, and the next press clears it', async () => {
        const failing = [
            { at: 'job_runs', text: 'database is locked' },
            { at: 'job_run_now', text: 'This job is already running.' },
            { at: 'job_run_digest', text: 'that run no longer exists' },
        ];
        for (const f of failing) {
            const page = await seeItWork();
            page.action().click();
            await settle();
            if (f.at === 'job_runs') {
                await refuse(page, 'job_runs', f.text);
            } else {
                await answer(page, 'job_runs', []);
                if (f.at === 'job_run_now') {
                    await refuse(page, 'job_run_now', f.text);
                } else {
                    await answer(page, 'job_run_now', null);
                    await page.clock.advance(1500);
                    await answer(page, 'job_runs', [run(1)]);
                    await refuse(page, 'job_run_digest', f.text);
                }
            }
            assert.deepEqual(page.result().children.map((e) => [e.className, e.textContent]), [['error', f.text]], f.at);
            assert.equal(page.action().textContent, 'Run it again', f.at);

            page.action().click();
            await settle();
            assert.deepEqual(page.result().children, [], f.at);
        }
    });

    test('five minutes without a result end the waiting with its text', async () => {
        const page = await pressed(2);
        for (let waited = 0; waited < 300 * 1000; waited += 1500) {
            await page.clock.advance(1500);
            if (waited + 1500 < 300 * 1000)
                await answer(page, 'job_runs', [run(3, { finishedAt: null, status: 'running' }), run(2)]);
        }
        await settle();
        assert.deepEqual(page.result().children.map((e) => [e.className, e.textContent]), [['error', TOO_LONG]]);
        assert.equal(TOO_LONG, 'This is taking longer than five minutes. It keeps going in the background; its result will be under Jobs.');
        // A look still under way when the time ran out draws nothing.
        await answer(page, 'job_runs', [run(3)]);
        assert.equal(page.bridge.count('job_run_digest'), 0);
        assert.equal(page.action().textContent, 'Run it again');
    });

    test('leaving the step stops the waiting without a message, and coming back starts afresh', async () => {
        const page = await pressed(2);
        page.button('Back').click();
        await settle();
        const looks = page.bridge.count('job_runs');
        await page.clock.advance(400 * 1000);
        assert.equal(page.bridge.count('job_runs'), looks);
        page.button('Skip for now').click();
        await settle();
        assert.equal(page.action().textContent, 'Read my last two days');
        assert.deepEqual(page.result().children, []);
    });
});

describe('the Mail step with the real mail card', () => {
    const PRESETS = [
        { id: 'gmail', name: 'Gmail', available: true, note: null, helpUrl: null, steps: ['Create the password.'], signIn: null },
        { id: 'other', name: 'Other (IMAP + SMTP)', available: true, note: null, helpUrl: null, steps: [], signIn: null },
    ];
    const pending = (page, cmd) => page.bridge.calls.filter((c) => c.cmd === cmd);

    test('while the add form shows its own Back, the wizard shows no Back of its own', async () => {
        const page = openWizard({ ...stubCards, mail: mailCardSlot });
        await walkTo(page, 'Mail');
        page.bridge.call('mail_presets').reply.resolve(PRESETS);
        await settle();
        for (const call of pending(page, 'mail_list'))
            call.reply.resolve([]);
        await settle();
        const backs = () => page.shell.findAll((e) => e.tagName === 'BUTTON' && e.textContent === 'Back');
        const card = () => page.content().find((e) => e.className === 'card' && e.children[0]?.textContent === 'Your mail');
        assert.deepEqual(page.navLabels(), ['Back', 'Next', 'Skip setup']);

        // The choice of provider has Cancel, not Back: the wizard's Back stays.
        card().byText('BUTTON', 'Add a mailbox').click();
        assert.deepEqual(page.navLabels(), ['Back', 'Next', 'Skip setup']);
        assert.equal(backs().length, 1);

        // A provider's panel has its Back: the only one shown.
        card().byText('BUTTON', 'Gmail').click();
        assert.deepEqual(page.navLabels(), ['Next', 'Skip setup']);
        assert.equal(backs().length, 1);
        assert.equal(page.shell.byClass('row wizard-nav').find((e) => e.textContent === 'Back'), undefined);

        // The form's Back goes back to the choice, and the wizard's Back returns.
        backs()[0].click();
        assert.deepEqual(page.navLabels(), ['Back', 'Next', 'Skip setup']);
        card().byText('BUTTON', 'Other (IMAP + SMTP)').click();
        assert.deepEqual(page.navLabels(), ['Next', 'Skip setup']);
        // Escape leaves the form: the wizard's Back again, which still goes one step back.
        card().byClass('setup').parentNode.dispatch('keydown', { key: 'Escape' });
        await settle();
        assert.deepEqual(page.navLabels(), ['Back', 'Next', 'Skip setup']);
        page.button('Back').click();
        await settle();
        assert.equal(page.stepClasses()[1][1], 'now');
    });
});

describe('Switch on', () => {
    const triage = { id: 'inbox-triage', schedule: { type: 'every_hours', n: 2, from: '07:00', to: '20:00' }, trust: 'ask' };

    async function switchOn() {
        const page = openWizard();
        await walkTo(page, 'Switch on');
        page.card = () => page.content().children[0];
        return page;
    }

    test('shows the job\'s timetable and trust, switches it on, then stores the wizard as done', async () => {
        const page = await switchOn();
        await answer(page, 'jobs_list', [{ id: 'ai-check', schedule: { type: 'daily', at: '09:00' }, trust: 'auto' }, triage]);
        const card = page.card();
        assert.equal(card.children[0].textContent, 'Switch on inbox triage');
        const items = card.byClass('steps').children;
        assert.deepEqual(items.map((li) => li.children[0].textContent), ['When:', 'Replies:']);
        assert.match(items[0].textContent, /^When: Every 2 hours from \S+/);
        assert.equal(items[1].textContent, 'Replies: Ask me every time');
        assert.ok(card.byText('P', 'You can change both later under Jobs, and switch it off at any time.'));

        page.button('Switch on and finish').click();
        assert.deepEqual(page.bridge.last('job_set_enabled').args, { id: 'inbox-triage', enabled: true });
        assert.equal(page.bridge.count('wizard_set_done'), 0, 'the job first');
        await answer(page, 'job_set_enabled', null);
        assert.deepEqual(page.bridge.last('wizard_set_done').args, { done: true });
        await answer(page, 'wizard_set_done', null);
        assert.equal(page.finished, 1);
    });

    test('a failure to switch on shows its text and the wizard stays; a failed job list shows its text', async () => {
        const page = await switchOn();
        await refuse(page, 'jobs_list', 'database is locked');
        assert.equal(page.card().byClass('steps'), undefined);
        assert.equal(page.card().byClass('error').textContent, 'database is locked');

        page.button('Switch on and finish').click();
        assert.equal(page.card().byClass('error'), undefined, 'a press clears the error');
        await refuse(page, 'job_set_enabled', 'no AI model chosen');
        assert.equal(page.card().children.at(-1).textContent, 'no AI model chosen');
        assert.equal(page.bridge.count('wizard_set_done'), 0);
        assert.equal(page.finished, 0);
    });

    test('without an inbox triage job the card shows no timetable', async () => {
        const page = await switchOn();
        await answer(page, 'jobs_list', [{ id: 'ai-check', schedule: { type: 'daily', at: '09:00' }, trust: 'auto' }]);
        assert.equal(page.card().byClass('steps'), undefined);
        assert.equal(page.card().byClass('error'), undefined);
    });
});
