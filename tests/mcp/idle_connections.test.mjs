// Connections that any local process can open without the key, against the test host started
// with the 1024 open files of a desktop session (a higher limit, as CI has, would hide that they
// can use up every descriptor): the keyed assistant is still answered, and the host's other
// server still takes connections.

import assert from 'node:assert/strict';
import { once } from 'node:events';
import { connect } from 'node:net';
import { test } from 'node:test';

import { startHost } from '../browser/host.mjs';

const IDLE_CONNECTIONS = 1100;
// Far beyond what an answer takes; only an endpoint that no longer accepts waits this long.
const ANSWER_LIMIT_MS = 30000;

async function openIdle(port) {
    const socket = connect({ host: '127.0.0.1', port });
    // The endpoint closes most of them; that is expected, not a failure of the test.
    socket.on('error', () => {});
    await once(socket, 'connect');
    return socket;
}

test('the keyed assistant is answered while 1,100 connections without the key sit idle', async () => {
    const host = await startHost({ seedSql: "INSERT INTO settings(key, value) VALUES ('mcp.port', '0');", fileLimit: 1024 });
    const idle = [];
    try {
        const configured = await host.call('mcp_configure', { mode: 'read' });
        assert.equal(configured.ok, true, JSON.stringify(configured));
        const { port, key, url } = configured.value;
        for (let index = 0; index < IDLE_CONNECTIONS; index += 1)
            idle.push(await openIdle(port));

        const response = await fetch(url, {
            method: 'POST',
            headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' },
            body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
            signal: AbortSignal.timeout(ANSWER_LIMIT_MS),
        });
        assert.equal(response.status, 200);
        assert.deepEqual(await response.json(), { id: 1, jsonrpc: '2.0', result: {} });

        const status = await host.call('mcp_status');
        assert.equal(status.value.running, true);
    } finally {
        for (const socket of idle)
            socket.destroy();
        await host.stop();
    }
});
