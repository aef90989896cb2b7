// What keeps the data file busy, for the tests and the benchmark of the host under load: another
// process holding its write lock, and a database large enough that exporting it takes a while.

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';

// SQL that adds about `megabytes` MB of log text: rows of 8 KiB of hex (4 KiB of random bytes), which
// deflate cannot shrink much.
export function largeDatabaseSql(megabytes) {
    const rows = Math.ceil((megabytes * 1024 * 1024) / 8192);
    return `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${rows})
        INSERT INTO log(level, source, message) SELECT 'info', 'filler', hex(randomblob(4096)) FROM n;`;
}

// The sqlite3 program inside "BEGIN IMMEDIATE", as a second tool or a person at a terminal can
// hold it. Resolves once sqlite3 holds the lock; gives release() (commit and let go) and stop() (end the
// process; an open transaction is rolled back).
export async function holdWriteLock(dbPath) {
    const child = spawn('sqlite3', ['-batch', dbPath], { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();

    // Sends the statements, then waits for the marker a SELECT after them prints.
    async function runUntil(statements, marker) {
        child.stdin.write(`${statements}SELECT '${marker}';\n`);
        for (;;) {
            const { value, done } = await lines.next();
            if (done)
                throw new Error(`sqlite3 ended before it printed ${marker}`);
            if (value === marker)
                return;
        }
    }

    await runUntil('BEGIN IMMEDIATE;\n', 'locked');
    return {
        release: () => runUntil('COMMIT;\n', 'released'),
        async stop() {
            if (child.exitCode === null && child.signalCode === null) {
                const exited = once(child, 'exit');
                child.stdin.end();
                await exited;
            }
        },
    };
}
