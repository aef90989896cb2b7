// The setup wizard end to end: a first start walks every step against the fake AI provider, a
// real Dovecot and aiosmtpd, sees an inbox triage dry run and switches the job on; the ways out
// store the setting and leave the job off; a page closed half-way starts again at Welcome.

import assert from 'node:assert/strict';
import { after, afterEach, describe, test } from 'node:test';

import { launchBrowser, startFakeAi, startFakeNtfy, startHost, waitUntil } from './host.mjs';
import { startMailServers } from './mail_servers.mjs';

const fixture = (name) => new URL(`../support/triage_mail/${name}`, import.meta.url).pathname;
const SORTED = '[{"id": 1, "bucket": "needs_you", "reply": true, "reason": "asks for a price and a date"}]';
const DRAFT = 'Hello Revi, I will send you a price and a date on Friday.';
const STEPS = ['Welcome', 'AI', 'Mail', 'Phone', 'See it work', 'Switch on'];

// What the running test started; the browser is shared by the file's tests.
const started = { host: undefined, fake: undefined, mail: undefined, ntfy: undefined, page: undefined };
let browser;

afterEach(async () => {
    const { host, fake, mail, ntfy, page } = started;
    Object.assign(started, { host: undefined, fake: undefined, mail: undefined, ntfy: undefined, page: undefined });
    const errors = page?.errors.map(String) ?? [];
    await page?.close();
    await Promise.all([host?.stop(), fake?.stop(), mail?.stop(), ntfy?.stop()]);
    assert.deepEqual(errors, [], 'the page threw');
});
after(() => browser?.close());

async function call(cmd, args) {
    const reply = await started.host.call(cmd, args);
    assert.equal(reply.ok, true, `${cmd}: ${reply.error}`);
    return reply.value;
}

// A first start of the host (in `session`), with the mail servers holding `seeds` and the fake
// provider giving `replies`; the page is open on it, with `clock` on a clock the test can hold.
async function firstStart({ seeds = [], replies = [], session = 'none', clock = false } = {}) {
    started.mail = await startMailServers(seeds);
    started.fake = await startFakeAi(['smoke'], replies);
    started.host = await startHost({ firstStart: true, testCa: started.mail.ca, session });
    browser ??= await launchBrowser();
    started.page = await browser.newPage();
    if (clock)
        await started.page.clock.install();
    await started.page.goto(started.host.url);
    const { page } = started;
    return {
        page,
        nav: page.locator('.wizard-nav'),
        stepNow: () => page.locator('.wizard-steps li.now').textContent(),
        card: (title) => page.locator('.card', { has: page.locator('h2', { hasText: new RegExp(`^${title}$`) }) }),
    };
}

// The fake provider for both roles and a mailbox on the local Dovecot, made through the commands.
async function connectThroughCommands() {
    const ai = await call('ai_add_connection', { preset: 'custom', name: 'Test AI', baseUrl: started.fake.url, apiKey: null });
    for (const role of ['fast', 'strong'])
        await call('ai_set_role', { role, connectionId: ai, model: 'smoke' });
    const { mail } = started;
    await call('mail_add', { mailbox: {
        preset: 'other', email: mail.user, password: mail.password,
        imap: { host: '127.0.0.1', port: mail.imapPlainPort, security: 'plain' },
        smtp: { host: '127.0.0.1', port: mail.smtpPlainPort, security: 'plain' },
    } });
}

async function triage() {
    return (await call('jobs_list')).find((entry) => entry.id === 'inbox-triage');
}

// Presses the navigation button `name` once it can be pressed (a step check may still be on its way).
async function press(wizard, name) {
    const control = wizard.nav.getByRole('button', { name, exact: true });
    assert.ok(await waitUntil(() => control.isEnabled()), `"${name}" stays disabled`);
    await control.click();
}

// From Welcome to Phone, with an AI and a mailbox already connected; the step offers to skip it.
async function toPhone(wizard) {
    await press(wizard, 'Start');
    await press(wizard, 'Next');
    await press(wizard, 'Next');
    assert.equal(await wizard.stepNow(), 'Phone');
    await wizard.nav.getByRole('button', { name: 'Skip for now', exact: true }).waitFor();
}

async function toSeeItWork(wizard) {
    await toPhone(wizard);
    await press(wizard, 'Skip for now');
    assert.equal(await wizard.stepNow(), 'See it work');
}

describe('the setup wizard', () => {
    test('a first start walks every step, sees a dry run and switches inbox triage on', async () => {
        const wizard = await firstStart({
            seeds: [fixture('personal_quote.eml'), fixture('newsletter.eml')],
            // The AI card's own test, then the sorting and the reply of the dry run.
            replies: ['ready', SORTED, DRAFT],
        });
        const { page, nav } = wizard;
        await page.locator('h1', { hasText: 'Set up Welkinor' }).waitFor();
        assert.deepEqual(await page.locator('.wizard-steps li').allTextContents(), STEPS);
        assert.equal(await wizard.stepNow(), 'Welcome');
        await press(wizard, 'Start');

        // AI: the way on waits for a model choice made in the embedded card.
        const next = nav.getByRole('button', { name: 'Next', exact: true });
        assert.equal(await next.isDisabled(), true);
        assert.equal(await next.getAttribute('title'), 'Add an AI first');
        const ai = wizard.card('AI');
        await ai.getByRole('button', { name: 'Add Ollama (on this computer)' }).click();
        await ai.getByLabel('Address').fill(started.fake.url);
        await ai.getByRole('button', { name: 'Save and test' }).click();
        await ai.locator('p.ok', { hasText: 'Connected.' }).waitFor();
        await press(wizard, 'Next');

        // Mail: a mailbox on Dovecot and aiosmtpd through the embedded card. The job's own mail
        // connection trusts only the system's roots, so the servers are reached on this computer
        // without TLS.
        assert.equal(await wizard.stepNow(), 'Mail');
        assert.equal(await next.getAttribute('title'), 'Connect a mailbox first');
        const mail = wizard.card('Your mail');
        await mail.getByRole('button', { name: 'Add a mailbox' }).click();
        await mail.getByRole('button', { name: 'Other (IMAP + SMTP)' }).click();
        await mail.getByLabel('Your email address').fill(started.mail.user);
        await mail.getByLabel('App password').fill(started.mail.password);
        await mail.getByPlaceholder('imap.example.com').fill('127.0.0.1');
        await mail.getByPlaceholder('smtp.example.com').fill('127.0.0.1');
        for (const [server, port] of [['Incoming (IMAP)', started.mail.imapPlainPort], ['Outgoing (SMTP)', started.mail.smtpPlainPort]]) {
            await mail.getByLabel(`${server} security`).selectOption('plain');
            await mail.getByLabel(`${server} port`).fill(String(port));
        }
        await mail.getByRole('button', { name: 'Connect' }).click();
        await mail.locator('p.ok', { hasText: 'is connected.' }).waitFor();
        await press(wizard, 'Next');

        // Phone: passed without one.
        assert.equal(await wizard.stepNow(), 'Phone');
        await press(wizard, 'Skip for now');

        // See it work: the dry run, its digest and its one draft.
        const see = wizard.card('See it work');
        await see.getByRole('button', { name: 'Read my last two days' }).click();
        const summary = see.locator('p.ok');
        await summary.waitFor({ timeout: 30000 });
        assert.match(await summary.textContent(), /^2 new: 1 need you \(1 reply drafted\), 0 worth knowing, 1 handled\.$/);
        assert.equal(await see.locator('pre.digest').textContent(), [
            '🔴 Needs you (1)',
            '• Revi Rira: Quote for the roof — asks for a price and a date ✍ reply drafted',
            '⚪ Handled (1): 1 newsletter',
        ].join('\n'));
        await see.getByText('Replies it would have drafted for you').waitFor();
        const draft = see.locator('.approval');
        assert.equal(await draft.count(), 1);
        assert.equal(await draft.locator('p.meta').textContent(), 'To revi@example.org');
        assert.equal(await draft.locator('.subject').textContent(), 'Quote for the roof');
        assert.equal(await draft.locator('pre').textContent(), DRAFT);
        // The job's trust as seeded, the one "Switch on" names below: every draft waits.
        await see.getByText('When it runs for real, drafts like these wait for your OK before anything goes out.', { exact: true })
            .waitFor();
        assert.equal(await see.getByRole('button', { name: 'Run it again' }).isEnabled(), true);
        assert.equal((await triage()).enabled, false, 'a dry run switches nothing on');
        await press(wizard, 'Next');

        // Switch on: the job's timetable (in the browser's locale, en-US) and trust, then the main page.
        const switchOn = wizard.card('Switch on inbox triage');
        await switchOn.locator('ol.steps li').first().waitFor();
        assert.deepEqual(await switchOn.locator('ol.steps li').allTextContents(),
            ['When: Every 2 hours from 07:00 AM to 08:00 PM', 'Replies: Ask me every time']);
        await switchOn.getByRole('button', { name: 'Switch on and finish' }).click();
        await page.locator('h1', { hasText: /^Welkinor$/ }).waitFor();
        await wizard.card('Jobs').waitFor();
        const job = await triage();
        assert.equal(job.enabled, true);
        assert.deepEqual(job.schedule, { type: 'every_hours', n: 2, from: '07:00', to: '20:00' });
        assert.notEqual(job.nextRunAt, null, 'switched on with its schedule');
        assert.equal(await call('wizard_done'), true);

        // The next start of the page shows the main page.
        await page.reload();
        await page.locator('h1', { hasText: /^Welkinor$/ }).waitFor();
        assert.equal(await page.locator('.wizard-steps').count(), 0);
    });

    test('the phone step goes on with "Next" once ntfy is set up in the embedded card', async () => {
        started.ntfy = await startFakeNtfy();
        const wizard = await firstStart({ session: 'keyring' });
        await connectThroughCommands();
        await toPhone(wizard);

        const phone = wizard.card('Your phone');
        const panel = phone.locator('.setup', { has: wizard.page.locator('h3', { hasText: /^ntfy/ }) });
        await panel.getByLabel('Server').fill(started.ntfy.url);
        await panel.getByRole('button', { name: 'Save' }).click();
        await panel.locator('h3', { hasText: 'ntfy · on' }).waitFor();
        await panel.getByRole('button', { name: 'Send a test push' }).click();
        await panel.getByText('Sent. It should be on your phone now.').waitFor();
        assert.equal(started.ntfy.publishes().length, 1);

        // The step check sees ntfy within its 2 s, without leaving the step.
        await press(wizard, 'Next');
        assert.equal(await wizard.stepNow(), 'See it work');
        // Back on Phone the way on still reads "Next".
        await press(wizard, 'Back');
        await wizard.nav.getByRole('button', { name: 'Next', exact: true }).waitFor();
        assert.equal(await wizard.nav.getByRole('button', { name: 'Skip for now', exact: true }).count(), 0);
    });

    test('on the AI step "Next" is enabled in the same update that shows "Connected."', async () => {
        const wizard = await firstStart({ clock: true });
        const { page, nav } = wizard;
        await press(wizard, 'Start');
        const next = nav.getByRole('button', { name: 'Next', exact: true });
        await next.waitFor();
        // The step's 2 s check no longer runs: only what the card does can enable "Next".
        await page.clock.pauseAt(Date.now() + 500);
        await page.evaluate(() => {
            window.wizardStates = [];
            new MutationObserver(() => window.wizardStates.push({
                connected: [...document.querySelectorAll('p.ok')].some((node) => node.textContent.startsWith('Connected.')),
                next: [...document.querySelectorAll('.wizard-nav button')].find((node) => node.textContent === 'Next')?.disabled === false,
            })).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
        });
        const ai = wizard.card('AI');
        await ai.getByRole('button', { name: 'Add Ollama (on this computer)' }).click();
        await ai.getByLabel('Address').fill(started.fake.url);
        await ai.getByRole('button', { name: 'Save and test' }).click();
        await ai.locator('p.ok', { hasText: 'Connected.' }).waitFor();
        const states = await page.evaluate(() => window.wizardStates);
        assert.ok(states.some((state) => state.connected));
        assert.deepEqual(states.filter((state) => state.connected && !state.next), [], '"Connected." showed beside a grey "Next"');
        await page.clock.resume();
        await press(wizard, 'Next');
        assert.equal(await wizard.stepNow(), 'Mail');
    });

    test('"Skip setup" on the Phone step, beside "Skip for now", asks before it ends the wizard', async () => {
        const wizard = await firstStart();
        await connectThroughCommands();
        await toPhone(wizard);

        const asked = [];
        wizard.page.once('dialog', (dialog) => {
            asked.push(dialog.message());
            dialog.dismiss();
        });
        await press(wizard, 'Skip setup');
        assert.ok(await waitUntil(() => asked.length === 1), 'nothing was asked');
        assert.equal(asked[0], 'End the setup here? Nothing is switched on. "Run setup again" on the main page brings it back.');
        assert.equal(await wizard.stepNow(), 'Phone');
        assert.equal(await call('wizard_done'), false);

        wizard.page.once('dialog', (dialog) => dialog.accept());
        await press(wizard, 'Skip setup');
        await wizard.page.locator('h1', { hasText: /^Welkinor$/ }).waitFor();
        assert.equal(await call('wizard_done'), true);
        assert.equal((await triage()).enabled, false);
    });

    test('on an inbox without mail of the last two days the dry run says there is nothing to sort', async () => {
        const wizard = await firstStart();
        await connectThroughCommands();
        await toSeeItWork(wizard);
        const see = wizard.card('See it work');
        await see.getByRole('button', { name: 'Read my last two days' }).click();
        await see.locator('p.ok').waitFor({ timeout: 30000 });
        assert.equal(await see.locator('p.meta', { hasText: 'No mail' }).textContent(),
            'No mail in the last 48 hours, so there is nothing to sort yet.');
        assert.equal(await see.locator('pre.digest').count(), 0);
        assert.equal(await see.locator('.approval').count(), 0);
    });

    test('after a real run over the same mail the dry run still reads the last two days', async () => {
        // The real run sorts and drafts; the dry run sorts again, and drafts nothing for the mail
        // whose real reply already waits.
        const wizard = await firstStart({
            seeds: [fixture('personal_quote.eml'), fixture('newsletter.eml')],
            replies: [SORTED, DRAFT, SORTED],
        });
        await connectThroughCommands();
        const real = await started.host.runJob('inbox-triage', { dryRun: false });
        assert.equal(real.summary, '2 new: 1 need you (1 reply drafted), 0 worth knowing, 1 handled.', real.error);

        await toSeeItWork(wizard);
        const see = wizard.card('See it work');
        await see.getByRole('button', { name: 'Read my last two days' }).click();
        const summary = see.locator('p.ok');
        await summary.waitFor({ timeout: 30000 });
        assert.equal(await summary.textContent(), '2 new: 1 need you, 0 worth knowing, 1 handled.');
        assert.match(await see.locator('pre.digest').textContent(), /Revi Rira: Quote for the roof/);
        assert.equal(await see.locator('p.meta', { hasText: 'No mail' }).count(), 0);
        // The dry run left the real run's place as it was: the next real run finds nothing new.
        const next = await started.host.runJob('inbox-triage', { dryRun: false });
        assert.equal(next.summary, 'No new mail.', next.error);
    });

    // Both ways out store the wizard as finished and leave inbox triage off.
    const waysOut = [
        { name: '"Skip setup" on Welcome', label: 'Skip setup', walk: async () => {} },
        { name: '"Finish without switching on"', label: 'Finish without switching on', walk: async (wizard) => {
            await connectThroughCommands();
            await toSeeItWork(wizard);
            await press(wizard, 'Next');
            await wizard.card('Switch on inbox triage').locator('ol.steps li').first().waitFor();
        } },
    ];
    for (const way of waysOut) {
        test(`${way.name} stores the setting and leaves inbox triage off`, async () => {
            const wizard = await firstStart();
            await way.walk(wizard);
            assert.equal(await call('wizard_done'), false);
            await press(wizard, way.label);
            await wizard.page.locator('h1', { hasText: /^Welkinor$/ }).waitFor();
            assert.equal(await call('wizard_done'), true);
            assert.equal((await triage()).enabled, false);
            await wizard.page.reload();
            await wizard.card('Jobs').waitFor();
            assert.equal(await wizard.page.locator('.wizard-steps').count(), 0);
        });
    }

    test('a page closed half-way shows the wizard again from Welcome, and "Run setup again" brings it back', async () => {
        const wizard = await firstStart();
        await connectThroughCommands();
        await press(wizard, 'Start');
        await press(wizard, 'Next');
        assert.equal(await wizard.stepNow(), 'Mail');
        await started.page.close();

        started.page = await browser.newPage();
        await started.page.goto(started.host.url);
        const again = started.page.locator('.wizard-steps li.now');
        await again.waitFor();
        assert.equal(await again.textContent(), 'Welcome');
        assert.equal(await call('wizard_done'), false);

        await started.page.locator('.wizard-nav').getByRole('button', { name: 'Skip setup' }).click();
        const runAgain = started.page.getByRole('button', { name: 'Run setup again' });
        await runAgain.click();
        await again.waitFor();
        assert.equal(await again.textContent(), 'Welcome');
        assert.equal(await call('wizard_done'), false);
    });
});

// A desktop session without a chosen language (Debian's C.UTF-8, minimal and container-made
// systems) gives the web view the language "C", which `Intl` refuses as a tag. The page then
// formats in the default locale: the wizard's AI step saves and tests, and after "Skip setup" the
// jobs card lists every job.
describe('a web view whose language is no language tag', () => {
    const languages = ['C', 'C.UTF-8', 'POSIX', ''];

    test('the AI step saves and tests, and the jobs card draws, with each of them', async () => {
        const wizard = await firstStart();
        const { page } = wizard;
        // Every document of this page reports the language the loop sets.
        await page.addInitScript(() => {
            Object.defineProperty(Navigator.prototype, 'language', { get: () => globalThis.sessionStorage.getItem('language') ?? 'en-US' });
        });
        for (const [index, language] of languages.entries()) {
            await page.evaluate((value) => globalThis.sessionStorage.setItem('language', value), language);
            await page.reload();
            assert.equal(await page.evaluate(() => navigator.language), language);
            await page.locator('h1', { hasText: /^(Set up Welkinor|Welkinor)$/ }).waitFor();
            if (index === 0) {
                await press(wizard, 'Start');
                const ai = wizard.card('AI');
                await ai.getByRole('button', { name: 'Add Ollama (on this computer)' }).click();
                await ai.getByLabel('Address').fill(started.fake.url);
                await ai.getByRole('button', { name: 'Save and test' }).click();
                await ai.locator('p.ok', { hasText: 'Connected.' }).waitFor();
                await ai.getByRole('button', { name: 'Done' }).click();
                const spend = ai.locator('p.meta', { hasText: ' across ' });
                await spend.waitFor();
                assert.match(await spend.textContent(), /^\$\d+\.\d{2,4} across \d+ AI calls? \(\d+ tokens\)\.$/);
                await press(wizard, 'Skip setup');
            }
            const jobs = wizard.card('Jobs');
            await jobs.locator('.job').nth(2).waitFor();
            assert.deepEqual(await jobs.locator('.job strong').allTextContents(), ['AI check', 'Inbox triage', 'Invoice chasing'], language);
            assert.match(await jobs.locator('.job', { hasText: 'Inbox triage' }).textContent(),
                /Every 2 hours from \S+( [AP]M)? to \S+( [AP]M)?/, language);
            assert.equal(await jobs.locator('.error').count(), 0, language);
            assert.deepEqual(page.errors.map(String), [], language);
        }
    });
});

// The first minutes after the wizard: the dry run's draft waits on the main page, marked as one
// that cannot be sent; the first real run drafts a reply to the same mail, and the card then
// shows that one only, the dry run's draft among the decided ones as expired.
describe('after the wizard', () => {
    test('the first real run retires the dry run\'s draft of the same mail', async () => {
        const wizard = await firstStart({
            seeds: [fixture('personal_quote.eml'), fixture('newsletter.eml')],
            replies: [SORTED, DRAFT, SORTED, 'Hello Revi, the price and the date follow on Friday.'],
        });
        await connectThroughCommands();
        await call('job_run_now', { id: 'inbox-triage', dryRun: true });
        await waitUntil(async () => (await call('job_runs', { id: 'inbox-triage', limit: 1 }))[0]?.finishedAt, 30000);
        await call('wizard_set_done', { done: true });
        const { page } = wizard;
        await page.reload();

        const waiting = wizard.card('Waiting for your OK\\s*\\d*');
        const blocks = waiting.locator('.approval');
        await blocks.first().waitFor();
        assert.equal(await blocks.count(), 1);
        assert.equal(await blocks.locator('.badge').textContent(), 'dry run: cannot be sent');

        const triageJob = wizard.card('Jobs').locator('.job', { hasText: 'Inbox triage' });
        await triageJob.getByRole('button', { name: 'Run now', exact: true }).click();
        await waitUntil(async () => (await blocks.locator('.badge').count()) === 0 && (await blocks.count()) === 1, 30000);
        assert.equal(await blocks.locator('.subject').textContent(), 'Quote for the roof');
        assert.equal(await blocks.getByRole('button', { name: 'Approve and send' }).count(), 1);
        assert.equal(await waiting.locator('h2 .count').textContent(), '1');
        await waiting.getByRole('button', { name: 'Recently decided' }).click();
        assert.deepEqual(await waiting.locator('table.runs tr td:nth-child(2)').allTextContents(), ['Expired']);
    });
});
