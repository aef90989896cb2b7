// How long core_info takes while the data file is busy, measured through the test host (its main
// loop routes calls as the window's does): with the database idle, while another process holds
// the write lock and a write waits out the busy timeout, and during the export of a large data file.
// core_info is called back to back for as long as the busy call is pending; each latency is one
// round trip over loopback HTTP.
//
//     ninja -C build welkinor_test_host
//     (cd tests/browser && npm ci)
//     WELKINOR_TEST_HOST=build/tests/host/welkinor_test_host WELKINOR_APP_ID=com.bramblight.welkinor \
//       node bench/busy_database_latency.mjs [--megabytes N]
//
// --megabytes is the size of the log text put into the exported database (default 380).

import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

import { startHost } from '../tests/browser/host.mjs';
import { holdWriteLock, largeDatabaseSql } from '../tests/browser/busy_database.mjs';

const { values: options } = parseArgs({ options: { megabytes: { type: 'string', default: '380' } } });
const megabytes = Number(options.megabytes);

// Calls core_info back to back until `busy` settles (or `count` calls when there is none); gives
// the latencies in milliseconds and how long the busy call took.
async function measure(host, busy, count = 200) {
    let settled = false;
    const started = performance.now();
    let busyMs;
    const busyDone = busy?.then((envelope) => {
        settled = true;
        busyMs = performance.now() - started;
        return envelope;
    });
    const latencies = [];
    while (busy ? !settled : latencies.length < count) {
        const before = performance.now();
        const envelope = await host.call('core_info');
        if (!envelope.ok)
            throw new Error(`core_info failed: ${envelope.error}`);
        latencies.push(performance.now() - before);
    }
    return { latencies, busyMs, busyEnvelope: await busyDone };
}

function report(label, { latencies, busyMs, busyEnvelope }) {
    const sorted = [...latencies].sort((a, b) => a - b);
    const at = (share) => sorted[Math.min(sorted.length - 1, Math.floor(share * sorted.length))];
    const busyText = busyMs === undefined ? ''
        : `; the busy call took ${busyMs.toFixed(0)} ms and gave ${JSON.stringify(busyEnvelope).slice(0, 80)}`;
    const slow = sorted.filter((ms) => ms >= 100).length;
    console.log(`${label}: ${sorted.length} calls, median ${at(0.5).toFixed(2)} ms, `
        + `99th ${at(0.99).toFixed(2)} ms, worst ${sorted[sorted.length - 1].toFixed(2)} ms, `
        + `${slow} at 100 ms or more${busyText}`);
}

async function lockedWrite() {
    const host = await startHost();
    let lock;
    try {
        report('idle database', await measure(host));
        lock = await holdWriteLock(host.dbPath);
        // Never released: the write waits out the whole busy timeout.
        report('write lock held by sqlite3', await measure(host, host.call('wizard_set_done', { done: true })));
    } finally {
        await lock?.stop();
        await host.stop();
    }
}

async function largeExport() {
    const seeding = performance.now();
    const host = await startHost({ seedSql: largeDatabaseSql(megabytes), downloads: 'Downloads' });
    try {
        console.log(`(host started on a ${megabytes} MB database in ${(performance.now() - seeding).toFixed(0)} ms)`);
        await mkdir(join(host.home, 'Downloads'));
        report(`export of a ${megabytes} MB database`, await measure(host, host.call('export_data')));
    } finally {
        await host.stop();
    }
}

await lockedWrite();
await largeExport();
