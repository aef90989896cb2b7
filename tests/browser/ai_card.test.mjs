// AI connections end to end: the test host's real commands against the fake AI provider program,
// through the bridge and through the page's "AI" card, and the API key kept out of every reply,
// the data file and the host's output.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { after, afterEach, describe, test } from 'node:test';

import { launchBrowser, startFakeAi, startHost, waitUntil } from './host.mjs';

const KEY = 'sk-e2e-secret-4711-do-not-leak';

// Everything the data folder holds on disk: the database and its write-ahead log.
async function dataFileBytes(host) {
    const parts = [];
    for (const file of [host.dbPath, `${host.dbPath}-wal`]) {
        if (existsSync(file))
            parts.push(await readFile(file));
    }
    return Buffer.concat(parts);
}

let host;
let fake;
// Only the card's test opens a browser; the page's own errors fail it.
let browser;
let page;

afterEach(async () => {
    const errors = page ? page.errors.map(String) : [];
    await page?.close();
    await host?.stop();
    await fake?.stop();
    [host, fake, page] = [undefined, undefined, undefined];
    assert.deepEqual(errors, [], 'the page threw');
});
after(async () => {
    await browser?.close();
});

describe('AI commands through the host', () => {
    test('a local connection is added, listed, tested and given a role', async () => {
        fake = await startFakeAi(['text-embedding-3-small', 'llama3.2', 'models/gemma3', 'gemma3']);
        host = await startHost();
        const replies = [];
        const call = async (cmd, args) => {
            const reply = await host.call(cmd, args);
            replies.push(JSON.stringify(reply));
            assert.equal(reply.ok, true, `${cmd}: ${reply.error}`);
            return reply.value;
        };

        // A key given to a local preset is kept although it needs none, and is sent with every request.
        const id = await call('ai_add_connection', { preset: 'ollama', name: 'Ollama', baseUrl: fake.url, apiKey: ` ${KEY}\n` });
        assert.equal(typeof id, 'number');
        assert.deepEqual(await call('ai_models', { connectionId: id }), ['gemma3', 'llama3.2', 'text-embedding-3-small']);

        const answer = await call('ai_test', { connectionId: id, model: 'gemma3' });
        assert.deepEqual(answer.response, { text: 'ready', model: 'gemma3', inTokens: 12, outTokens: 1, reportedCostUsd: null });
        assert.equal(answer.costUsd, 0);
        assert.ok(Number.isInteger(answer.ms) && answer.ms >= 0);

        assert.equal(await call('ai_set_role', { role: 'fast', connectionId: id, model: 'gemma3' }), null);
        const settings = await call('ai_settings');
        assert.deepEqual(settings.fast, { connectionId: id, model: 'gemma3' });
        assert.equal(settings.strong, null);
        assert.equal(settings.spend.month.calls, 1);
        assert.equal(settings.spend.month.knownUsd, 0);

        const failed = await host.call('ai_models', { connectionId: id + 100 });
        replies.push(JSON.stringify(failed));
        assert.deepEqual(failed, { ok: false, error: 'that AI connection no longer exists; pick one under AI' });
        await call('list_connections');

        for (const reply of replies)
            assert.ok(!reply.includes(KEY), `a reply holds the key: ${reply}`);
        assert.ok(!(await dataFileBytes(host)).includes(KEY), 'the data file holds the key');
        assert.ok(!host.stderr().includes(KEY), 'the host output holds the key');
    });

    test('a provider that is not running is reported, and the test records nothing', async () => {
        fake = await startFakeAi(['m']);
        const address = fake.url;
        await fake.stop();
        host = await startHost();
        const added = await host.call('ai_add_connection', { preset: 'custom', name: 'Gone', baseUrl: address, apiKey: null });
        assert.equal(added.ok, true, added.error);
        assert.deepEqual(await host.call('ai_models', { connectionId: added.value }),
            { ok: false, error: 'Could not reach the provider: connection refused (is the provider or local model running?)' });
        const settings = await host.call('ai_settings');
        assert.equal(settings.value.spend.month.calls, 0);
    });
});

describe('the AI card', () => {
    test('adding a local model server ends with the connected line and both roles set', async () => {
        fake = await startFakeAi(['nomic-embed-text', 'qwen3', 'llama3.2']);
        host = await startHost({ seedSql: "INSERT INTO settings (key, value) VALUES ('wizard.done', '1');" });
        browser ??= await launchBrowser();
        page = await browser.newPage();
        await page.goto(host.url);
        const card = page.locator('.card', { has: page.locator('h2', { hasText: /^AI$/ }) });

        await card.getByRole('button', { name: 'Add Ollama (on this computer)' }).click();
        await card.getByLabel('Address').fill(fake.url);
        await card.getByRole('button', { name: 'Save and test' }).click();

        const connected = card.locator('p.ok', { hasText: 'Connected.' });
        await connected.waitFor();
        assert.match(await connected.textContent(), /^Connected\. llama3\.2 answered “ready” in \d+\.\d s, cost \$0\.00\.$/);

        const settings = (await host.call('ai_settings')).value;
        const [connection] = (await host.call('list_connections')).value.filter((row) => row.kind === 'ai');
        assert.deepEqual(settings.fast, { connectionId: connection.id, model: 'llama3.2' });
        assert.deepEqual(settings.strong, { connectionId: connection.id, model: 'llama3.2' });
        assert.equal(settings.spend.month.calls, 1);

        await card.getByRole('button', { name: 'Done' }).click();
        await card.getByText('Ollama (on this computer) · 2 models').waitFor();
    });

    test('Enter saves the add panel, Escape closes it and the focus goes back to its button', async () => {
        fake = await startFakeAi(['qwen3']);
        host = await startHost({ seedSql: "INSERT INTO settings (key, value) VALUES ('wizard.done', '1');" });
        browser ??= await launchBrowser();
        page = await browser.newPage();
        await page.goto(host.url);
        const card = page.locator('.card', { has: page.locator('h2', { hasText: /^AI$/ }) });
        const open = card.getByRole('button', { name: 'Add Ollama (on this computer)' });
        const address = card.getByLabel('Address');
        const hasFocus = (locator) => waitUntil(() => locator.evaluate((node) => node === document.activeElement));

        await open.click();
        await address.fill('http://127.0.0.1:9/v1');
        await address.press('Escape');
        await address.waitFor({ state: 'detached' });
        await hasFocus(open);
        assert.equal((await host.call('list_connections')).value.length, 0, 'Escape saves nothing');

        // The focus is on the button: Enter opens the panel again, Enter in its field saves and tests.
        await open.press('Enter');
        await address.fill(fake.url);
        await address.press('Enter');
        await card.locator('p.ok', { hasText: 'Connected.' }).waitFor();
        await address.press('Enter');
        await address.press('Escape');
        await address.waitFor({ state: 'detached' });
        await hasFocus(open);
        await card.getByText('Ollama (on this computer) · 1 model').waitFor();
        assert.equal((await host.call('list_connections')).value.filter((row) => row.kind === 'ai').length, 1,
            'Enter after the test adds nothing more');
    });
    test('Remove asks first, naming the roles it clears; Cancel keeps the connection and its roles', async () => {
        fake = await startFakeAi(['qwen3']);
        host = await startHost({ seedSql: "INSERT INTO settings (key, value) VALUES ('wizard.done', '1');" });
        const added = await host.call('ai_add_connection', { preset: 'custom', name: 'Office model', baseUrl: fake.url, apiKey: KEY });
        assert.equal(added.ok, true, added.error);
        const id = added.value;
        for (const role of ['fast', 'strong'])
            assert.equal((await host.call('ai_set_role', { role, connectionId: id, model: 'qwen3' })).ok, true);
        const roles = async () => {
            const { fast, strong } = (await host.call('ai_settings')).value;
            return { fast, strong };
        };
        const chosen = { fast: { connectionId: id, model: 'qwen3' }, strong: { connectionId: id, model: 'qwen3' } };

        browser ??= await launchBrowser();
        page = await browser.newPage();
        await page.goto(host.url);
        const card = page.locator('.card', { has: page.locator('h2', { hasText: /^AI$/ }) });
        // The role selects show once the settings have come, so the question can name the roles.
        await card.getByText('Which model does what').waitFor();
        const remove = card.locator('ul.list li', { hasText: 'Office model' }).getByRole('button', { name: 'Remove' });
        const question = 'Remove Office model? Welkinor forgets its key. Its model choices for Quick work (sorting, labelling) and '
            + 'Writing (drafts you will read) are cleared; jobs that need them stop until you choose another model.';

        const asked = [];
        page.once('dialog', (dialog) => {
            asked.push([dialog.type(), dialog.message()]);
            dialog.dismiss();
        });
        await remove.click();
        await waitUntil(() => asked.length === 1);
        assert.deepEqual(asked, [['confirm', question]]);
        // Cancel: the connection, its roles and its key stay.
        assert.deepEqual((await host.call('list_connections')).value.map((row) => row.id), [id]);
        assert.deepEqual(await roles(), chosen);
        assert.equal(await card.locator('ul.list li', { hasText: 'Office model' }).count(), 1);

        page.once('dialog', (dialog) => {
            asked.push([dialog.type(), dialog.message()]);
            dialog.accept();
        });
        await remove.click();
        await card.locator('ul.list').waitFor({ state: 'detached' });
        assert.deepEqual(asked[1], ['confirm', question]);
        assert.deepEqual((await host.call('list_connections')).value, []);
        assert.deepEqual(await roles(), { fast: null, strong: null });
    });
});
