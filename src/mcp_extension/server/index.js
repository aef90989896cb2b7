'use strict';

// The bridge between Claude Desktop and Welkinor's local MCP endpoint.
//
// Claude Desktop starts this script with its own Node.js and speaks MCP to it over standard
// input and output, one JSON-RPC message per line. Each message goes on as one HTTP POST to the
// endpoint that the connection file mcp.json names (port and key); the answer comes back as one
// compact line. When Welkinor is closed or its connector is off, the bridge answers by itself,
// so Claude still lists a tool and can tell the person what to do.
//
// Only Node's built-in modules: the bundle carries this one file and nothing else.

const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const readline = require('readline');

// The folder Welkinor keeps its data in is named after the application identifier.
const appId = 'com.bramblight.welkinor';

const offlineText = "Welkinor isn't running, or its Claude connector is switched off. "
    + 'Open Welkinor, switch the connector on under Claude connector, then ask again.';

// An answer may take up to ten minutes while a change waits for the person's Allow; a
// connection silent for longer than that is given up.
const silenceLimitMs = 660000;
const defaultProtocolVersion = '2025-06-18';
// The id under which a stored initialize is sent again to an endpoint that appeared later.
const replayId = 'bridge-init';
// The error code of an answer the endpoint refused at the HTTP level (a wrong key, say).
const refusedCode = -32000;

function isObject(value) {
    return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function hasId(message) {
    return isObject(message) && message.id !== undefined && message.id !== null;
}

// Where Welkinor writes mcp.json by default, on each system Claude Desktop runs on. On Linux
// this is the XDG rule Welkinor itself follows: a relative XDG_DATA_HOME does not count.
function defaultDataFolder(env, platform, home) {
    let base;
    if (platform === 'win32')
        base = env.APPDATA || path.join(home, 'AppData', 'Roaming');
    else if (platform === 'darwin')
        base = path.join(home, 'Library', 'Application Support');
    else
        base = env.XDG_DATA_HOME && path.isAbsolute(env.XDG_DATA_HOME) ? env.XDG_DATA_HOME : path.join(home, '.local', 'share');
    return path.join(base, appId);
}

// The one connection file this bridge reads: the one it was started with, else the one the
// environment names, else the one in Welkinor's data folder. A key or a port from anywhere else
// is never followed.
function connectionFile({ args, env, platform, home }) {
    if (args.length > 0 && args[0])
        return args[0];
    if (env.WELKINOR_MCP_FILE)
        return env.WELKINOR_MCP_FILE;
    return path.join(defaultDataFolder(env, platform, home), 'mcp.json');
}

// The endpoint as the file describes it right now, or null when there is none to reach: the
// file is missing or unreadable, or the connector is not running there.
function readConnection(file) {
    let parsed;
    try {
        parsed = JSON.parse(fs.readFileSync(file, 'utf8'));
    } catch {
        return null;
    }
    if (!isObject(parsed))
        return null;
    const { port, key, running } = parsed;
    if (!Number.isInteger(port) || port <= 0 || port > 65535)
        return null;
    if (typeof key !== 'string' || key === '' || running !== true)
        return null;
    return { port, key };
}

function parseErrorAnswer() {
    return { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } };
}

// What the bridge answers by itself for one message when no endpoint is behind it. A
// notification gets nothing.
function offlineAnswerFor(message) {
    if (!hasId(message))
        return null;
    const answer = { jsonrpc: '2.0', id: message.id };
    switch (message.method) {
    case 'initialize': {
        const asked = isObject(message.params) ? message.params.protocolVersion : undefined;
        answer.result = {
            protocolVersion: typeof asked === 'string' && asked !== '' ? asked : defaultProtocolVersion,
            capabilities: { tools: { listChanged: false } },
            serverInfo: { name: 'welkinor', title: 'Welkinor', version: 'offline' },
        };
        break;
    }
    case 'ping':
        answer.result = {};
        break;
    case 'tools/list':
        answer.result = {
            tools: [{
                name: 'list_jobs',
                description: `List Welkinor's jobs. ${offlineText}`,
                inputSchema: { type: 'object', properties: {} },
            }],
        };
        break;
    case 'tools/call':
        answer.result = { content: [{ type: 'text', text: offlineText }], isError: true };
        break;
    default:
        answer.error = { code: -32601, message: 'Method not found' };
    }
    return answer;
}

// The answer to a batch is the list of its members' answers; no answers at all is no line.
function eachMessage(message, answerOne) {
    if (!Array.isArray(message))
        return answerOne(message);
    const answers = message.map(answerOne).filter((answer) => answer !== null);
    return answers.length > 0 ? answers : null;
}

function offlineAnswer(message) {
    return eachMessage(message, offlineAnswerFor);
}

// An HTTP refusal (401, 403, 413, ...) becomes a JSON-RPC error answer with the request's own
// id, so the client is never left waiting for an answer that will not come.
function refusalAnswer(message, status, body) {
    let error;
    if (isObject(body) && isObject(body.error) && Number.isInteger(body.error.code) && typeof body.error.message === 'string') {
        error = { code: body.error.code, message: body.error.message };
    } else {
        const reason = isObject(body) && typeof body.error === 'string' ? body.error : `HTTP status ${status}`;
        error = { code: refusedCode, message: `Welkinor refused the request: ${reason}`, data: { status } };
    }
    return eachMessage(message, (one) => (hasId(one) ? { jsonrpc: '2.0', id: one.id, error } : null));
}

function createBridge({
    write,
    args = process.argv.slice(2),
    env = process.env,
    platform = process.platform,
    home = os.homedir(),
    silenceMs = silenceLimitMs,
} = {}) {
    const file = connectionFile({ args, env, platform, home });
    // Both are kept for the bridge's whole life: the session id is never cleared.
    let sessionId = '';
    let storedInitialize = null;
    // Initialize exchanges (the client's own and a replay) run one at a time, and every other
    // message waits for the one in flight, so it goes out with the session that one opens.
    let gate = Promise.resolve();
    let replaying = null;

    function writeAnswer(answer) {
        if (answer !== null)
            write(`${JSON.stringify(answer)}\n`);
    }

    function post(connection, message) {
        return new Promise((resolve, reject) => {
            const body = Buffer.from(JSON.stringify(message), 'utf8');
            const headers = {
                'Content-Type': 'application/json',
                Accept: 'application/json, text/event-stream',
                Authorization: `Bearer ${connection.key}`,
                'Content-Length': body.length,
            };
            if (sessionId !== '')
                headers['Mcp-Session-Id'] = sessionId;
            const request = http.request({ host: '127.0.0.1', port: connection.port, path: '/mcp', method: 'POST', headers });
            request.setTimeout(silenceMs, () => request.destroy(new Error('Welkinor did not answer in time')));
            request.on('error', reject);
            request.on('response', (response) => {
                const chunks = [];
                response.on('data', (chunk) => chunks.push(chunk));
                response.on('error', reject);
                response.on('close', () => {
                    if (!response.complete)
                        reject(new Error('the answer was cut off'));
                });
                response.on('end', () => {
                    const session = response.headers['mcp-session-id'];
                    if (typeof session === 'string' && session !== '')
                        sessionId = session;
                    resolve({ status: response.statusCode, body: Buffer.concat(chunks).toString('utf8') });
                });
            });
            request.end(body);
        });
    }

    // The endpoint's answer to `message`, null for none; throws when it cannot be understood.
    async function exchange(connection, message) {
        const { status, body } = await post(connection, message);
        if (status === 202 || body.length === 0)
            return null;
        const parsed = JSON.parse(body);
        if (status >= 200 && status < 300)
            return parsed;
        return refusalAnswer(message, status, parsed);
    }

    function deliver(connection, message) {
        return exchange(connection, message).catch(() => offlineAnswer(message));
    }

    // The stored initialize, sent again under its own id so that an endpoint which appeared
    // after the client started gets a session for this bridge. Its answer is not the client's.
    function replayInitialize(connection) {
        if (replaying === null) {
            const replay = { ...storedInitialize, id: replayId };
            replaying = exchange(connection, replay).catch(() => null).then(() => { replaying = null; });
            gate = replaying;
        }
        return replaying;
    }

    async function forward(message) {
        if (isObject(message) && message.method === 'initialize') {
            storedInitialize = message;
            const turn = gate.then(() => {
                const connection = readConnection(file);
                return connection === null ? offlineAnswer(message) : deliver(connection, message);
            });
            gate = turn.then(() => undefined);
            return turn;
        }
        await gate;
        const connection = readConnection(file);
        if (connection === null)
            return offlineAnswer(message);
        if (sessionId === '' && storedInitialize !== null)
            await replayInitialize(connection);
        return deliver(connection, message);
    }

    // One line from the client. Resolves once its answer (if any) is written; never rejects.
    async function handleLine(line) {
        if (line.trim() === '')
            return;
        let message;
        try {
            message = JSON.parse(line);
        } catch {
            writeAnswer(parseErrorAnswer());
            return;
        }
        let answer;
        try {
            answer = await forward(message);
        } catch {
            answer = offlineAnswer(message);
        }
        writeAnswer(answer);
    }

    return { handleLine, connectionFile: file };
}

function main() {
    // Claude Desktop closing the pipe is the end of the conversation, not a failure.
    process.stdout.on('error', () => process.exit(0));
    const bridge = createBridge({ write: (text) => process.stdout.write(text) });
    const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
    lines.on('line', (line) => { void bridge.handleLine(line); });
}

if (require.main === module)
    main();

module.exports = { createBridge, offlineAnswer, offlineText, defaultDataFolder };
