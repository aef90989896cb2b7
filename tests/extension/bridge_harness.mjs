// What the bridge tests stand on: the bridge script run as Claude Desktop runs it (node, one
// JSON-RPC message per line on standard input), a scripted HTTP endpoint on the loopback address
// that records every request, and connection files written the way Welkinor writes them.
//
// The bridge comes from WELKINOR_BRIDGE (ctest sets it), else from the source tree.

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdir, mkdtemp, rename, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const BRIDGE = process.env.WELKINOR_BRIDGE
    ?? join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'src', 'mcp_extension', 'server', 'index.js');
export const APP_ID = 'com.bramblight.welkinor';
const ANSWER_LIMIT_MS = 10000;

export const OFFLINE_TEXT = "Welkinor isn't running, or its Claude connector is switched off. "
    + 'Open Welkinor, switch the connector on under Claude connector, then ask again.';

// A temp folder laid out like a home, removed by remove().
export async function makeHome() {
    const root = await mkdtemp(join(tmpdir(), 'welkinor-bridge-'));
    const dataDir = join(root, '.local', 'share', APP_ID);
    await mkdir(dataDir, { recursive: true });
    return {
        root,
        dataDir,
        mcpFile: join(dataDir, 'mcp.json'),
        env: { HOME: root, XDG_DATA_HOME: join(root, '.local', 'share') },
        remove: () => rm(root, { recursive: true, force: true }),
    };
}

// Writes a connection file as Welkinor does: compact, replaced whole.
export async function writeConnection(file, { key = 'test-key', port, running = true }) {
    await mkdir(dirname(file), { recursive: true });
    const partial = `${file}.partial`;
    await writeFile(partial, JSON.stringify({ key, port, running }));
    await rename(partial, file);
}

// The bridge as a child process. `args` follow the script's path; `env` is its whole environment
// (PATH added). next() gives the next line it writes, parsed; rawNext() the text.
export function startBridge({ args = [], env = {} } = {}) {
    const child = spawn(process.execPath, [BRIDGE, ...args], {
        env: { PATH: process.env.PATH, ...env },
        stdio: ['pipe', 'pipe', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const lines = [];
    const waiters = [];
    createInterface({ input: child.stdout }).on('line', (line) => {
        const waiter = waiters.shift();
        if (waiter)
            waiter(line);
        else
            lines.push(line);
    });
    function rawNext() {
        if (lines.length > 0)
            return Promise.resolve(lines.shift());
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => {
                waiters.splice(waiters.indexOf(done), 1);
                reject(new Error(`the bridge wrote nothing within ${ANSWER_LIMIT_MS} ms; stderr: ${stderr}`));
            }, ANSWER_LIMIT_MS);
            function done(line) {
                clearTimeout(timer);
                resolve(line);
            }
            waiters.push(done);
        });
    }
    return {
        send(message) {
            child.stdin.write(`${typeof message === 'string' ? message : JSON.stringify(message)}\n`);
        },
        rawNext,
        async next() {
            return JSON.parse(await rawNext());
        },
        // Lines written and not yet taken.
        pending: () => [...lines],
        stderr: () => stderr,
        async stop() {
            if (child.exitCode === null && child.signalCode === null) {
                const exited = once(child, 'exit');
                child.kill('SIGTERM');
                await exited;
            }
        },
    };
}

// A scripted endpoint at http://127.0.0.1:{port}/mcp. `respond(request)` gets {method, headers,
// body (parsed)} and returns {status, headers, body (text), cutAfter (bytes sent before hanging
// up)}, null (hang up at once) or a promise of one; by default it
// answers like Welkinor: an initialize opens the session "session-1", a notification gets 202,
// any other request gets a result naming its method. Every request is kept in `requests`.
export async function startEndpoint(respond = answerLikeWelkinor) {
    const requests = [];
    const server = createServer((request, response) => {
        const chunks = [];
        request.on('data', (chunk) => chunks.push(chunk));
        request.on('end', async () => {
            const text = Buffer.concat(chunks).toString('utf8');
            const seen = { method: request.method, url: request.url, headers: request.headers, text, body: JSON.parse(text) };
            requests.push(seen);
            const answer = await respond(seen);
            if (answer === null) {
                request.socket.destroy();
                return;
            }
            response.writeHead(answer.status, { 'content-type': 'application/json', ...(answer.headers ?? {}) });
            if (answer.cutAfter !== undefined) {
                // Promises a longer body, sends the start of it and hangs up.
                response.write(answer.body.slice(0, answer.cutAfter), () => request.socket.destroy());
                return;
            }
            response.end(answer.body ?? '');
        });
    });
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    return {
        port: server.address().port,
        requests,
        async stop() {
            server.closeAllConnections();
            server.close();
            await once(server, 'close');
        },
    };
}

export function answerLikeWelkinor({ body }) {
    if (body.id === undefined || body.id === null)
        return { status: 202 };
    if (body.method === 'initialize') {
        return {
            status: 200,
            headers: { 'mcp-session-id': 'session-1' },
            body: JSON.stringify({ id: body.id, jsonrpc: '2.0', result: { serverInfo: { name: 'welkinor', version: '0.1.0' } } }),
        };
    }
    return { status: 200, body: JSON.stringify({ id: body.id, jsonrpc: '2.0', result: { method: body.method } }) };
}

export function initialize(id, protocolVersion) {
    const params = { capabilities: {}, clientInfo: { name: 'claude-ai', version: '0.1.0' } };
    if (protocolVersion !== undefined)
        params.protocolVersion = protocolVersion;
    return { jsonrpc: '2.0', id, method: 'initialize', params };
}

// Runs `body({ home, endpoint, bridge })` on a fresh home with a scripted endpoint answering
// through `respond`, a connection file naming it with `connection`'s members (none at all when
// `connection` is null), and the bridge started with `args` and the home's environment plus
// `env`; afterwards everything is stopped and removed, whatever happened.
export async function withBridge({ respond = answerLikeWelkinor, connection = {}, args = [], env = {} }, body) {
    const home = await makeHome();
    const endpoint = await startEndpoint(respond);
    let bridge;
    try {
        if (connection !== null)
            await writeConnection(home.mcpFile, { port: endpoint.port, ...connection });
        bridge = startBridge({ args, env: { ...home.env, ...env } });
        return await body({ home, endpoint, bridge });
    } finally {
        await bridge?.stop();
        await endpoint.stop();
        await home.remove();
    }
}
