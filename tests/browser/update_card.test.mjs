// The update card in Chromium against the test host: it appears on the "update-available" event
// while the page is shown, and its button hands the download page to the browser.

import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, makeTestCertificates, startHost, startManifestServer, waitUntil } from './host.mjs';

let browser;

before(async () => {
    browser = await launchBrowser();
});
after(async () => {
    await browser?.close();
});

test('the update card appears when the check finds a newer version while the page is shown', async (t) => {
    const manifest = await startManifestServer({ version: '99.1.0' });
    t.after(() => manifest.close());
    const host = await startHost({ env: { WELKINOR_LATEST_URL: manifest.url } });
    t.after(() => host.stop());
    assert.equal(host.said[1], `update-check: ${manifest.url}`);

    const page = await browser.newPage();
    t.after(() => page.close());
    const listening = page.waitForResponse((response) => response.url().endsWith('/__events'));
    await page.goto(host.url);
    await page.getByRole('heading', { name: 'Your data' }).waitFor();
    await listening;
    // The check is still waiting for the manifest: update_status had nothing when the page drew.
    assert.deepEqual((await host.call('update_status')).value, null);
    assert.equal(await page.locator('.card.update').count(), 0);

    manifest.release();
    const card = page.locator('.card.update');
    await card.waitFor();
    assert.equal(await card.locator('strong').textContent(), 'Welkinor 99.1.0 is out.');
    assert.match(await card.textContent(), /You have \d+\.\d+\.\d+\. Download it and install it over this one/);
    assert.equal(manifest.requests(), 1);

    await card.getByRole('button', { name: 'Download 99.1.0' }).click();
    const known = await host.call('update_status');
    assert.equal(known.ok, true);
    assert.deepEqual(await waitUntil(async () => {
        const opened = await host.opened();
        return opened.length > 0 && opened;
    }), [known.value.url]);
    assert.equal(await card.locator('p.error').count(), 0);
    assert.deepEqual(page.errors.map(String), []);
});

// The newer version the host's check has found, once it has found one (else null).
async function foundVersion(host) {
    const found = await waitUntil(async () => (await host.call('update_status')).value);
    return found?.version ?? null;
}

test('an update found before the page loaded is shown from update_status', async (t) => {
    const manifest = await startManifestServer({ version: '99.2.0' });
    t.after(() => manifest.close());
    manifest.release();
    const host = await startHost({ env: { WELKINOR_LATEST_URL: manifest.url } });
    t.after(() => host.stop());
    assert.equal(await foundVersion(host), '99.2.0');

    const page = await browser.newPage();
    t.after(() => page.close());
    await page.goto(host.url);
    await page.locator('.card.update strong', { hasText: 'Welkinor 99.2.0 is out.' }).waitFor();
});

test('the update check trusts the test CA given with --test-ca for an HTTPS manifest', async (t) => {
    const folder = await mkdtemp(join(tmpdir(), 'welkinor-tls-'));
    t.after(() => rm(folder, { recursive: true, force: true }));
    const certificates = await makeTestCertificates(folder);
    const manifest = await startManifestServer({ version: '99.3.0' }, { tls: certificates });
    t.after(() => manifest.close());
    manifest.release();

    const host = await startHost({ env: { WELKINOR_LATEST_URL: manifest.url }, testCa: certificates.ca });
    t.after(() => host.stop());
    assert.equal(await foundVersion(host), '99.3.0');
});
