// Withdrawing a change with the official MCP TypeScript SDK client: once the person has allowed
// it, a client that gives up no longer cuts it off (the send runs to its end against Dovecot and
// aiosmtpd); and a cancellation that overtakes its own call still withdraws that call.

import assert from 'node:assert/strict';
import { once } from 'node:events';
import { connect, createServer } from 'node:net';
import { test } from 'node:test';

import { waitUntil } from '../browser/host.mjs';
import { receivedMessageIds, startMailServers } from '../browser/mail_servers.mjs';
import { connectAskClient } from './ask_client.mjs';

const seedSql = `
INSERT INTO settings(key, value) VALUES ('mcp.port', '0');
INSERT INTO approvals(id, job_id, kind, to_addr, subject, body)
  VALUES (7, 'inbox-triage', 'email', 'ann@example.com', 'Re: invoice', 'Dear Ann, thanks.');
`;

// Far beyond what a send on this machine takes.
const SEND_LIMIT_MS = 30000;

// The SDK client in "ask" mode, closed with its host when the test ends.
async function askClient(t, hostOptions = {}) {
    const connected = await connectAskClient({ seedSql, ...hostOptions });
    t.after(() => connected.host.stop());
    t.after(() => connected.client.close());
    return connected;
}

async function openAsks(host) {
    return (await host.call('mcp_asks')).value;
}

async function stored(host, id) {
    return (await host.call('approvals_list', { status: null, job: null })).value.find((a) => a.id === id);
}

// A TCP relay to `port` that can hold new connections: a held one is accepted and gets nothing
// (not even the server's first bytes) until release().
async function startRelay(t, port) {
    const held = [];
    let holding = false;
    const relay = (client) => {
        const server = connect({ host: '127.0.0.1', port });
        client.pipe(server).pipe(client);
        client.on('error', () => server.destroy());
        server.on('error', () => client.destroy());
    };
    const listener = createServer((client) => (holding ? held.push(client) : relay(client)));
    listener.listen(0, '127.0.0.1');
    await once(listener, 'listening');
    t.after(() => listener.close());
    return {
        port: listener.address().port,
        held,
        hold() { holding = true; },
        release() {
            holding = false;
            held.splice(0).forEach(relay);
        },
    };
}

test('a change the person allowed runs to its end although the client withdraws it mid-send', async (t) => {
    const servers = await startMailServers();
    t.after(() => servers.stop());
    const smtp = await startRelay(t, servers.smtpPort);
    const { host, client } = await askClient(t, { testCa: servers.ca });
    const server = (port) => ({ host: 'localhost', port, security: 'tls' });
    const added = await host.call('mail_add', { mailbox: { preset: 'other', email: servers.user,
        password: servers.password, imap: server(servers.imapPort), smtp: server(smtp.port) } });
    assert.equal(added.ok, true, added.error);

    smtp.hold();
    const controller = new AbortController();
    const approving = client.callTool({ name: 'approve', arguments: { id: 7 } }, undefined, { signal: controller.signal });
    await waitUntil(async () => (await openAsks(host)).length === 1);
    const [ask] = await openAsks(host);
    assert.equal((await host.call('mcp_answer', { id: ask.id, allow: true })).value, true);

    // The send waits on the mail server when the client gives up.
    await waitUntil(() => smtp.held.length === 1, SEND_LIMIT_MS);
    assert.equal((await stored(host, 7)).status, 'sending');
    controller.abort('the assistant gave up');
    await assert.rejects(approving);

    smtp.release();
    await waitUntil(async () => (await stored(host, 7)).status !== 'sending', SEND_LIMIT_MS);
    const after = await stored(host, 7);
    assert.deepEqual([after.status, after.error, after.decidedVia], ['sent', null, 'mcp']);
    await waitUntil(async () => (await receivedMessageIds(servers)).length === 1, SEND_LIMIT_MS);
});

test('a cancellation that comes before its call withdraws the call: no ask, no change, no answer', async (t) => {
    const { host, transport, url, key } = await askClient(t);
    await transport.send({ jsonrpc: '2.0', method: 'notifications/cancelled',
        params: { requestId: 'early-1', reason: 'changed my mind' } });

    const response = await fetch(url, {
        method: 'POST',
        headers: { 'Authorization': `Bearer ${key}`, 'Content-Type': 'application/json',
            'Accept': 'application/json, text/event-stream', 'Mcp-Session-Id': transport.sessionId },
        body: JSON.stringify({ jsonrpc: '2.0', id: 'early-1', method: 'tools/call',
            params: { name: 'skip', arguments: { id: 7 } } }),
        // A call that was not withdrawn waits for the person instead.
        signal: AbortSignal.timeout(10000),
    });
    assert.equal(response.status, 202);
    assert.equal(await response.text(), '');
    assert.deepEqual(await openAsks(host), []);
    assert.deepEqual([(await stored(host, 7)).status, (await stored(host, 7)).decidedVia], ['pending', null]);

    // Kept for its own session only, and used up by the call it withdrew: the same id is asked
    // about as usual afterwards.
    const later = fetch(url, {
        method: 'POST',
        headers: { 'Authorization': `Bearer ${key}`, 'Content-Type': 'application/json',
            'Accept': 'application/json, text/event-stream', 'Mcp-Session-Id': transport.sessionId },
        body: JSON.stringify({ jsonrpc: '2.0', id: 'early-1', method: 'tools/call',
            params: { name: 'skip', arguments: { id: 7 } } }),
    });
    await waitUntil(async () => (await openAsks(host)).length === 1);
    const [ask] = await openAsks(host);
    assert.equal((await host.call('mcp_answer', { id: ask.id, allow: false })).value, true);
    assert.equal((await later).status, 200);
});
