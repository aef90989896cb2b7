// The official MCP TypeScript SDK's stdio client starts the desktop extension's bridge, as
// Claude Desktop would, against the connector of the test host: it lists the tools and the jobs
// through the bridge; with the connector off the same client gets the bridge's own answers; and
// with a wrong key or a message too large the refusal reaches the client as an error instead of
// silence.

import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { startHost } from '../browser/host.mjs';

const BRIDGE = process.env.WELKINOR_BRIDGE;
if (!BRIDGE)
    throw new Error('WELKINOR_BRIDGE must name the bridge script');

const offlineText = "Welkinor isn't running, or its Claude connector is switched off. "
    + 'Open Welkinor, switch the connector on under Claude connector, then ask again.';

const seedSql = `
INSERT INTO settings(key, value) VALUES ('mcp.port', '0');
INSERT INTO runs(id, job_id, started_at, finished_at, status, summary, dry_run)
  VALUES (1, 'inbox-triage', '2026-12-01T08:00:00.000Z', '2026-12-01T08:01:00.000Z', 'ok', '2 new mails', 0);
`;

// The bridge as Claude Desktop starts it, finding mcp.json in the host's data folder by itself.
async function connectThroughBridge(host, name) {
    const transport = new StdioClientTransport({
        command: process.execPath,
        args: [BRIDGE],
        env: { PATH: process.env.PATH, HOME: host.home, XDG_DATA_HOME: join(host.home, '.local', 'share') },
        stderr: 'pipe',
    });
    const client = new Client({ name, version: '1.0.0' });
    await client.connect(transport);
    return client;
}

// Runs `body(host)` against a test host seeded as above, stopped afterwards whatever happened.
async function withHost(body) {
    const host = await startHost({ seedSql });
    try {
        return await body(host);
    } finally {
        await host.stop();
    }
}

// Runs `body(client)` with a client connected through the bridge, closed afterwards.
async function withClient(host, name, body) {
    const client = await connectThroughBridge(host, name);
    try {
        return await body(client);
    } finally {
        await client.close();
    }
}

const offlineContent = [{ type: 'text', text: offlineText }];

test('through the bridge the SDK client lists the tools and the jobs of the running program', async () => {
    await withHost(async (host) => {
        assert.equal((await host.call('mcp_configure', { mode: 'read' })).ok, true);
        await withClient(host, 'Claude Desktop through the bridge', async (client) => {
            assert.equal(client.getServerVersion().name, 'welkinor');
            assert.notEqual(client.getServerVersion().version, 'offline');
            assert.deepEqual((await host.call('mcp_status')).value.clients, ['Claude Desktop through the bridge']);

            const { tools } = await client.listTools();
            assert.deepEqual(tools.map((tool) => tool.name), ['list_jobs', 'get_job_history', 'list_approvals', 'get_digest']);
            const listed = await client.callTool({ name: 'list_jobs', arguments: {} });
            assert.equal(listed.content[0].type, 'text');
            const jobs = JSON.parse(listed.content[0].text);
            assert.deepEqual(jobs.map((job) => job.id).sort(), ['ai-check', 'inbox-triage', 'invoice-chasing']);
            assert.equal(jobs.find((job) => job.id === 'inbox-triage').lastRun.summary, '2 new mails');

            // Switched off while the client is connected: the bridge answers by itself.
            assert.equal((await host.call('mcp_configure', { mode: 'off' })).ok, true);
            const offline = await client.callTool({ name: 'list_jobs', arguments: {} });
            assert.equal(offline.isError, true);
            assert.deepEqual(offline.content, offlineContent);
            await client.ping();
        });
    });
});

test('with the connector off from the start the SDK client gets the bridge\'s own answers', async () => {
    await withHost(async (host) => {
        await withClient(host, 'Claude Desktop, Welkinor off', async (client) => {
            assert.deepEqual(client.getServerVersion(), { name: 'welkinor', title: 'Welkinor', version: 'offline' });
            const { tools } = await client.listTools();
            assert.deepEqual(tools.map((tool) => [tool.name, tool.description]), [['list_jobs', `List Welkinor's jobs. ${offlineText}`]]);
            const called = await client.callTool({ name: 'list_jobs', arguments: {} });
            assert.equal(called.isError, true);
            assert.deepEqual(called.content, offlineContent);

            // Switched on later: the bridge replays the initialize and the real tools appear.
            assert.equal((await host.call('mcp_configure', { mode: 'read' })).ok, true);
            const { tools: live } = await client.listTools();
            assert.deepEqual(live.map((tool) => tool.name), ['list_jobs', 'get_job_history', 'list_approvals', 'get_digest']);
            assert.deepEqual((await host.call('mcp_status')).value.clients, ['Claude Desktop, Welkinor off']);
        });
    });
});

test('a wrong key in mcp.json reaches the SDK client as an error, not as silence', async () => {
    await withHost(async (host) => {
        assert.equal((await host.call('mcp_configure', { mode: 'read' })).ok, true);
        const file = join(host.dataDir, 'mcp.json');
        const connection = JSON.parse(await readFile(file, 'utf8'));
        await writeFile(file, JSON.stringify({ ...connection, key: 'not-the-key' }));
        await assert.rejects(connectThroughBridge(host, 'Intruder'), /wrong or missing key/);
        assert.deepEqual((await host.call('mcp_status')).value.clients, []);
    });
});

test('a message too large for the endpoint is refused to the SDK client with an error, not silence', async () => {
    await withHost(async (host) => {
        assert.equal((await host.call('mcp_configure', { mode: 'read' })).ok, true);
        await withClient(host, 'Claude Desktop, large message', async (client) => {
            const large = { name: 'list_jobs', arguments: { padding: 'x'.repeat(2 * 1024 * 1024) } };
            await assert.rejects(client.callTool(large), /too large/);
            // The session goes on.
            assert.equal((await client.callTool({ name: 'list_jobs', arguments: {} })).isError, false);
        });
    });
});
