// The bridge inside the desktop extension, run as Claude Desktop runs it, against a scripted
// endpoint: its own answers while Welkinor is away, passing messages on with the key and the
// session, the replayed initialize, following the connection file, and refusals that reach the
// client as error answers with their ids.

import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
    BRIDGE, OFFLINE_TEXT, answerLikeWelkinor, initialize, makeHome, startBridge, startEndpoint, withBridge, writeConnection,
} from './bridge_harness.mjs';

const ping = (id) => ({ jsonrpc: '2.0', id, method: 'ping' });
const initialized = { jsonrpc: '2.0', method: 'notifications/initialized' };

describe('with no Welkinor behind it', () => {
    let home;
    let bridge;
    before(async () => {
        home = await makeHome();
        bridge = startBridge({ env: home.env });
    });
    after(async () => {
        await bridge.stop();
        await home.remove();
    });

    test('each method gets the offline answer, in the fixed member order', async () => {
        const cases = [
            [initialize(1), { protocolVersion: '2025-06-18', capabilities: { tools: { listChanged: false } },
                serverInfo: { name: 'welkinor', title: 'Welkinor', version: 'offline' } }],
            [initialize(2, '2025-03-26'), { protocolVersion: '2025-03-26', capabilities: { tools: { listChanged: false } },
                serverInfo: { name: 'welkinor', title: 'Welkinor', version: 'offline' } }],
            [ping(3), {}],
            [{ jsonrpc: '2.0', id: 4, method: 'tools/list' }, { tools: [{ name: 'list_jobs',
                description: `List Welkinor's jobs. ${OFFLINE_TEXT}`, inputSchema: { type: 'object', properties: {} } }] }],
            [{ jsonrpc: '2.0', id: 'call-5', method: 'tools/call', params: { name: 'list_approvals', arguments: {} } },
                { content: [{ type: 'text', text: OFFLINE_TEXT }], isError: true }],
        ];
        for (const [message, result] of cases) {
            bridge.send(message);
            assert.equal(await bridge.rawNext(), JSON.stringify({ jsonrpc: '2.0', id: message.id, result }));
        }
        bridge.send({ jsonrpc: '2.0', id: 6, method: 'resources/list' });
        assert.equal(await bridge.rawNext(), '{"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Method not found"}}');
    });

    test('a notification, a null id and a blank line get no line at all', async () => {
        bridge.send(initialized);
        bridge.send({ jsonrpc: '2.0', id: null, method: 'ping' });
        bridge.send('   ');
        bridge.send(ping(7));
        assert.deepEqual(await bridge.next(), { jsonrpc: '2.0', id: 7, result: {} });
        assert.deepEqual(bridge.pending(), []);
    });

    test('a line that is not JSON gets the parse error, and the bridge goes on', async () => {
        bridge.send('{"jsonrpc": "2.0", "id": 8, "method":');
        assert.equal(await bridge.rawNext(), '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}');
        bridge.send(ping(9));
        assert.deepEqual(await bridge.next(), { jsonrpc: '2.0', id: 9, result: {} });
    });
});

describe('with Welkinor running', () => {
    test('messages go to the endpoint with the key, and the session it opened is sent from then on', async () => {
        await withBridge({ connection: { key: 'k-1' } }, async ({ endpoint, bridge }) => {
            bridge.send(initialize(1, '2025-06-18'));
            assert.deepEqual(await bridge.next(),
                { id: 1, jsonrpc: '2.0', result: { serverInfo: { name: 'welkinor', version: '0.1.0' } } });
            bridge.send(initialized);
            bridge.send({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
            assert.deepEqual(await bridge.next(), { id: 2, jsonrpc: '2.0', result: { method: 'tools/list' } });
            assert.deepEqual(bridge.pending(), []);

            assert.deepEqual(endpoint.requests.map((request) => request.body.method),
                ['initialize', 'notifications/initialized', 'tools/list']);
            for (const request of endpoint.requests) {
                assert.equal(request.method, 'POST');
                assert.equal(request.url, '/mcp');
                assert.equal(request.headers.authorization, 'Bearer k-1');
                assert.equal(request.headers['content-type'], 'application/json');
                assert.equal(request.headers.accept, 'application/json, text/event-stream');
                assert.equal(Number(request.headers['content-length']), Buffer.byteLength(request.text));
            }
            assert.equal(endpoint.requests[0].text, JSON.stringify(initialize(1, '2025-06-18')));
            assert.deepEqual(endpoint.requests.map((request) => request.headers['mcp-session-id']),
                [undefined, 'session-1', 'session-1']);
        });
    });

    test('a connection file that is not running, lacks its key or names no port counts as no Welkinor', async () => {
        const endpoint = await startEndpoint();
        const cases = [
            { what: 'running false', file: { key: 'k', port: endpoint.port, running: false } },
            { what: 'empty key', file: { key: '', port: endpoint.port, running: true } },
            { what: 'no key', file: { port: endpoint.port, running: true } },
            { what: 'port 0', file: { key: 'k', port: 0, running: true } },
            { what: 'port as text', file: { key: 'k', port: String(endpoint.port), running: true } },
            { what: 'running as text', file: { key: 'k', port: endpoint.port, running: 'true' } },
        ];
        try {
            for (const { what, file } of cases) {
                const home = await makeHome();
                await writeFile(home.mcpFile, JSON.stringify(file));
                const bridge = startBridge({ env: home.env });
                bridge.send(initialize(1));
                const answer = await bridge.next();
                await bridge.stop();
                await home.remove();
                assert.equal(answer.result.serverInfo.version, 'offline', what);
            }
            assert.deepEqual(endpoint.requests, []);
        } finally {
            await endpoint.stop();
        }
    });

    test('a slow answer does not hold up the messages after it', async () => {
        let release;
        const held = new Promise((resolve) => { release = resolve; });
        const respond = async (request) => {
            if (request.body.method === 'tools/call')
                await held;
            return answerLikeWelkinor(request);
        };
        await withBridge({ respond }, async ({ bridge }) => {
            bridge.send({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'run_job', arguments: { job: 'ai-check' } } });
            bridge.send(ping(2));
            assert.equal((await bridge.next()).id, 2);
            release();
            assert.equal((await bridge.next()).id, 1);
        }).finally(release);
    });
});

describe('when Welkinor appears after the client started', () => {
    test('the stored initialize is replayed as "bridge-init" once, and its session is used', async () => {
        await withBridge({ connection: null }, async ({ home, endpoint, bridge }) => {
            bridge.send(initialize(1, '2025-06-18'));
            assert.equal((await bridge.next()).result.serverInfo.version, 'offline');
            bridge.send(initialized);
            // Lines are handled in order: once this ping's offline answer is out, the notification
            // was handled offline too, before the endpoint appears.
            bridge.send(ping(9));
            assert.equal((await bridge.next()).id, 9);

            await writeConnection(home.mcpFile, { key: 'late', port: endpoint.port });
            bridge.send({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
            assert.deepEqual(await bridge.next(), { id: 2, jsonrpc: '2.0', result: { method: 'tools/list' } });
            bridge.send(ping(3));
            assert.equal((await bridge.next()).id, 3);
            // The replay's answer is not the client's.
            assert.deepEqual(bridge.pending(), []);

            const replay = endpoint.requests[0].body;
            assert.deepEqual(replay, { ...initialize(1, '2025-06-18'), id: 'bridge-init' });
            assert.deepEqual(endpoint.requests.map((request) => [request.body.id, request.headers['mcp-session-id']]),
                [['bridge-init', undefined], [2, 'session-1'], [3, 'session-1']]);
        });
    });

    test('without an initialize seen there is nothing to replay', async () => {
        await withBridge({}, async ({ endpoint, bridge }) => {
            bridge.send(ping(1));
            assert.equal((await bridge.next()).result.method, 'ping');
            assert.deepEqual(endpoint.requests.map((request) => request.body.method), ['ping']);
        });
    });
});

describe('the connection file', () => {
    test('is read afresh for every message, so a new port and key are followed at once', async () => {
        const home = await makeHome();
        const first = await startEndpoint();
        const second = await startEndpoint();
        await writeConnection(home.mcpFile, { key: 'old', port: first.port });
        const bridge = startBridge({ env: home.env });
        try {
            bridge.send(ping(1));
            assert.equal((await bridge.next()).id, 1);
            await writeConnection(home.mcpFile, { key: 'new', port: second.port });
            bridge.send(ping(2));
            assert.equal((await bridge.next()).id, 2);
            await writeConnection(home.mcpFile, { key: 'new', port: 0, running: false });
            bridge.send({ jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'list_jobs' } });
            assert.equal((await bridge.next()).result.content[0].text, OFFLINE_TEXT);

            assert.deepEqual(first.requests.map((request) => [request.body.id, request.headers.authorization]), [[1, 'Bearer old']]);
            assert.deepEqual(second.requests.map((request) => [request.body.id, request.headers.authorization]), [[2, 'Bearer new']]);
        } finally {
            await bridge.stop();
            await first.stop();
            await second.stop();
            await home.remove();
        }
    });

    test('is only the one the bridge was given: a newer one elsewhere is never followed', async () => {
        const home = await makeHome();
        const welkinor = await startEndpoint();
        const elsewhere = await startEndpoint();
        const given = join(home.root, 'given', 'mcp.json');
        const named = join(home.root, 'named', 'mcp.json');
        await writeConnection(given, { key: 'given', port: welkinor.port });
        await writeConnection(named, { key: 'named', port: welkinor.port });
        // Newer files elsewhere, in the default data folder and in the working folder.
        await writeConnection(home.mcpFile, { key: 'stolen', port: elsewhere.port });
        await writeConnection(join(home.root, 'mcp.json'), { key: 'stolen', port: elsewhere.port });
        const cases = [
            { what: 'the argument over the environment', args: [given], env: { WELKINOR_MCP_FILE: named }, key: 'Bearer given' },
            { what: 'the environment over the data folder', args: [], env: { WELKINOR_MCP_FILE: named }, key: 'Bearer named' },
        ];
        try {
            for (const { what, args, env, key } of cases) {
                const bridge = startBridge({ args, env: { ...home.env, ...env } });
                bridge.send(ping(what));
                assert.equal((await bridge.next()).id, what);
                await bridge.stop();
                assert.equal(welkinor.requests.at(-1).headers.authorization, key, what);
            }
            assert.deepEqual(elsewhere.requests, []);
        } finally {
            await welkinor.stop();
            await elsewhere.stop();
            await home.remove();
        }
    });

    test('in the data folder follows the XDG rule: a relative XDG_DATA_HOME does not count', async () => {
        await withBridge({ env: { XDG_DATA_HOME: 'relative/share' } }, async ({ endpoint, bridge }) => {
            bridge.send(ping(1));
            assert.equal((await bridge.next()).result.method, 'ping');
            assert.equal(endpoint.requests.length, 1);
        });
    });
});

describe('refusals and failures of the endpoint', () => {
    test('an HTTP refusal reaches the client as an error answer carrying the request\'s id', async () => {
        const refusals = [
            [401, 'wrong or missing key'],
            [403, 'host not allowed'],
            [413, 'too large'],
        ];
        for (const [status, text] of refusals) {
            const respond = () => ({ status, body: JSON.stringify({ error: text }) });
            await withBridge({ respond, connection: { key: 'wrong' } }, async ({ endpoint, bridge }) => {
                bridge.send(initialized);
                bridge.send({ jsonrpc: '2.0', id: 41, method: 'tools/list' });
                assert.equal(await bridge.rawNext(), JSON.stringify({ jsonrpc: '2.0', id: 41,
                    error: { code: -32000, message: `Welkinor refused the request: ${text}`, data: { status } } }));
                // The refused notification got no line.
                assert.deepEqual(bridge.pending(), []);
                assert.equal(endpoint.requests.length, 2);
            });
        }
    });

    test('a body that is not JSON, a dropped connection or a cut-off answer gets the offline answer', async () => {
        const failures = [
            ['not JSON', () => ({ status: 200, body: 'Internal error' })],
            ['connection dropped', () => null],
            ['answer cut off', () => {
                const body = JSON.stringify({ id: 5, jsonrpc: '2.0', result: { content: [] } });
                return { status: 200, headers: { 'content-length': String(body.length) }, body, cutAfter: 10 };
            }],
        ];
        for (const [what, respond] of failures) {
            await withBridge({ respond }, async ({ bridge }) => {
                bridge.send({ jsonrpc: '2.0', id: 5, method: 'tools/call', params: { name: 'list_jobs' } });
                assert.deepEqual(await bridge.next(),
                    { jsonrpc: '2.0', id: 5, result: { content: [{ type: 'text', text: OFFLINE_TEXT }], isError: true } }, what);
            });
        }
    });

    test('a port nobody listens on gets the offline answer', async () => {
        const home = await makeHome();
        const endpoint = await startEndpoint();
        const port = endpoint.port;
        await endpoint.stop();
        await writeConnection(home.mcpFile, { port });
        const bridge = startBridge({ env: home.env });
        try {
            bridge.send(initialize(1));
            assert.equal((await bridge.next()).result.serverInfo.version, 'offline');
        } finally {
            await bridge.stop();
            await home.remove();
        }
    });

    test('an endpoint silent past the limit is given up for the offline answer', async () => {
        const home = await makeHome();
        const endpoint = await startEndpoint(() => new Promise(() => {}));
        await writeConnection(home.mcpFile, { port: endpoint.port });
        const { createBridge } = createRequire(import.meta.url)(BRIDGE);
        const written = [];
        const bridge = createBridge({ write: (text) => written.push(text), args: [home.mcpFile], env: {}, silenceMs: 200 });
        try {
            await bridge.handleLine(JSON.stringify(ping(1)));
            assert.deepEqual(written, ['{"jsonrpc":"2.0","id":1,"result":{}}\n']);
            assert.equal(endpoint.requests.length, 1);
        } finally {
            await endpoint.stop();
            await home.remove();
        }
    });
});
