// The host's main loop while the data file is busy: its write lock held by another process, and
// the export of a large data file. Commands that need no database answer meanwhile; those that
// reach it wait their turn, in the order the page called them.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { afterEach, describe, test } from 'node:test';

import { startHost } from './host.mjs';
import { holdWriteLock, largeDatabaseSql } from './busy_database.mjs';

let host;
let lock;

afterEach(async () => {
    await lock?.stop();
    await host?.stop();
    lock = undefined;
    host = undefined;
});

// Follows a call without awaiting it: `settled` turns true once its envelope is in.
function track(promise) {
    const call = { settled: false, envelope: undefined };
    call.done = promise.then((envelope) => {
        call.settled = true;
        call.envelope = envelope;
        return envelope;
    });
    return call;
}

describe('a busy database', () => {
    test('core_info answers while another process holds the write lock', async () => {
        host = await startHost();
        lock = await holdWriteLock(host.dbPath);

        const write = track(host.call('wizard_set_done', { done: true }));
        const readAfter = track(host.call('wizard_done'));
        for (const name of ['core_info', 'ai_presets']) {
            const envelope = await host.call(name);
            assert.equal(envelope.ok, true, JSON.stringify(envelope));
        }
        assert.equal(write.settled, false);
        assert.equal(readAfter.settled, false);

        await lock.release();
        assert.deepEqual(await write.done, { ok: true, value: null });
        assert.deepEqual(await readAfter.done, { ok: true, value: true });
    });

    test('core_info answers while a large database is exported', async () => {
        host = await startHost({ seedSql: largeDatabaseSql(32), downloads: 'Downloads' });
        await mkdir(join(host.home, 'Downloads'));

        const exporting = track(host.call('export_data'));
        let answeredDuring = 0;
        while (!exporting.settled) {
            const envelope = await host.call('core_info');
            assert.equal(envelope.ok, true, JSON.stringify(envelope));
            if (!exporting.settled)
                answeredDuring += 1;
        }
        // Were the window's thread busy with the export, no more than the one call already on its
        // way could seem to come back before the export's own answer.
        assert.ok(answeredDuring >= 3, `core_info answered ${answeredDuring} times during the export`);
        const exported = await exporting.done;
        assert.equal(exported.ok, true, JSON.stringify(exported));
        assert.ok(existsSync(exported.value));
    });
});
