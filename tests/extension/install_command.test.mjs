// `mcp_install_claude` in the test host, with HOME and the XDG folders in a temp place: the
// bundle lands in the Downloads folder the desktop names, is opened once per call through the
// opener as one file address, and a second call replaces it.

import assert from 'node:assert/strict';
import { readFile, readdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { test } from 'node:test';

import { startHost } from '../browser/host.mjs';

const BUNDLE = process.env.WELKINOR_EXTENSION_BUNDLE;
if (!BUNDLE)
    throw new Error('WELKINOR_EXTENSION_BUNDLE must name the packed bundle');

test('the extension is saved into Downloads, opened, and replaced by a second save', async () => {
    const host = await startHost({ downloads: 'Fetched' });
    try {
        const folder = join(host.home, 'Fetched');
        const saved = join(folder, 'Welkinor for Claude.mcpb');
        const bundle = await readFile(BUNDLE);

        const first = await host.call('mcp_install_claude');
        assert.deepEqual(first, { ok: true, value: saved });
        assert.deepEqual(await readFile(saved), bundle);
        assert.deepEqual(await host.opened(), [pathToFileURL(saved).href]);

        await writeFile(saved, 'an older copy');
        const second = await host.call('mcp_install_claude');
        assert.deepEqual(second, { ok: true, value: saved });
        assert.deepEqual(await readFile(saved), bundle);
        assert.deepEqual(await host.opened(), [pathToFileURL(saved).href, pathToFileURL(saved).href]);
        assert.deepEqual(await readdir(folder), ['Welkinor for Claude.mcpb']);
    } finally {
        await host.stop();
    }
});

test('a Downloads folder that cannot take the file gives the saving failure', async () => {
    const host = await startHost({ downloads: 'Fetched' });
    try {
        // A file where the Downloads folder should be.
        const folder = join(host.home, 'Fetched');
        await writeFile(folder, 'in the way');
        const reply = await host.call('mcp_install_claude');
        assert.equal(reply.ok, false);
        assert.equal(reply.error, `Could not save to ${folder}: Not a directory`);
        assert.deepEqual(await host.opened(), []);
    } finally {
        await host.stop();
    }
});
