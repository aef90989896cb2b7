// The test host keeps secrets in the real keyring when its session bus has one, and in memory
// otherwise; the data card shows the keychain check either way.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, startHost } from './host.mjs';

const KEYCHAIN_OK = 'Passwords and keys are kept in your computer\'s keychain, never in that file.';

let browser;

before(async () => {
    browser = await launchBrowser();
});
after(async () => {
    await browser?.close();
});

for (const [session, keyring] of [['keyring', 'secret-service'], ['bus', 'memory']]) {
    test(`a session ${session === 'keyring' ? 'with an unlocked keyring' : 'bus without a keyring'} keeps secrets in ${keyring}`, async (t) => {
        const host = await startHost({ session });
        t.after(() => host.stop());
        assert.equal(host.said[0], `keyring: ${keyring}`);

        const page = await browser.newPage();
        t.after(() => page.close());
        await page.goto(host.url);
        await page.locator('.card p.ok', { hasText: KEYCHAIN_OK }).waitFor();
        assert.deepEqual(page.errors.map(String), []);
    });
}
