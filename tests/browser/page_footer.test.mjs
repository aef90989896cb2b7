// The page's footer names the way to quit that exists: the tray menu where the desktop's
// StatusNotifier watcher has a tray host, the launcher's Quit action everywhere else. The host's
// core_info tells the page which, from the session bus it runs on.

import assert from 'node:assert/strict';
import { after, afterEach, test } from 'node:test';

import { launchBrowser, startHost } from './host.mjs';

const TRAY_QUIT = 'Closing this window keeps Welkinor running in the tray. Quit from the tray menu.';
const LAUNCHER_QUIT = 'Closing this window keeps Welkinor running in the background. Quit from its launcher: '
    + 'right-click Welkinor among your applications and choose Quit Welkinor.';

let browser;
let host;
let page;

afterEach(async () => {
    const errors = page ? page.errors.map(String) : [];
    await page?.close();
    await host?.stop();
    [host, page] = [undefined, undefined];
    assert.deepEqual(errors, [], 'the page threw');
});
after(async () => {
    await browser?.close();
});

const cases = [
    { session: 'tray', tray: true, quit: TRAY_QUIT },
    { session: 'watcher-without-tray', tray: false, quit: LAUNCHER_QUIT },
    { session: 'bus', tray: false, quit: LAUNCHER_QUIT },
    { session: 'none', tray: false, quit: LAUNCHER_QUIT },
];
for (const { session, tray, quit } of cases) {
    test(`session "${session}": core_info says tray ${tray} and the footer names its way out`, async () => {
        host = await startHost({ session, seedSql: "INSERT INTO settings (key, value) VALUES ('wizard.done', '1');" });
        const info = await host.call('core_info');
        assert.equal(info.ok, true, info.error);
        assert.deepEqual(Object.keys(info.value), ['version', 'dataDir', 'tray']);
        assert.equal(info.value.tray, tray);
        assert.equal(info.value.dataDir, host.dataDir);

        browser ??= await launchBrowser();
        page = await browser.newPage();
        await page.goto(host.url);
        const footer = page.locator('p.hint', { has: page.getByRole('button', { name: 'Run setup again' }) });
        await footer.getByText(quit).waitFor();
        assert.equal(await footer.textContent(), `${quit} Run setup again`);
    });
}
