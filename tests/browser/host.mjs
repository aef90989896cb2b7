// What every browser test stands on: the test host started on a private temp folder, a headless
// Chromium with a fresh profile, and a small manifest server for the update check.
//
// The host binary comes from WELKINOR_TEST_HOST and the application id from WELKINOR_APP_ID
// (ctest sets both).

import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { createServer as createTlsServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';

import { chromium } from 'playwright-core';

const HOST = process.env.WELKINOR_TEST_HOST;
const APP_ID = process.env.WELKINOR_APP_ID;
const CHROMIUM = '/usr/bin/chromium';
// Generous: a start beside other work on a two-core computer (a session bus, a keyring, the
// data file) takes many times what it takes alone, and a start that works ends the wait at once.
const START_LIMIT_MS = 60000;

if (!HOST || !APP_ID)
    throw new Error('WELKINOR_TEST_HOST and WELKINOR_APP_ID must name the test host and the application id');

// A headless Chromium with its own fresh profile folder, removed by close().
export async function launchBrowser() {
    const profile = await mkdtemp(join(tmpdir(), 'welkinor-chromium-'));
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: CHROMIUM,
        headless: true,
        args: [
            '--no-sandbox',
            '--disable-gpu',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
            '--no-first-run',
        ],
    });
    return {
        context,
        // `locale` and `timeZone` (an IANA name), when given, are the page's own instead of the
        // machine's, so a test can name the dates it reads.
        async newPage({ locale, timeZone } = {}) {
            const page = await context.newPage();
            if (locale !== undefined || timeZone !== undefined) {
                const session = await context.newCDPSession(page);
                if (locale !== undefined) {
                    // The language the page reads (navigator.language) and the one Intl falls back to.
                    const { userAgent } = await session.send('Browser.getVersion');
                    await session.send('Emulation.setUserAgentOverride', { userAgent, acceptLanguage: locale });
                    await session.send('Emulation.setLocaleOverride', { locale });
                }
                if (timeZone !== undefined)
                    await session.send('Emulation.setTimezoneOverride', { timezoneId: timeZone });
            }
            // A page error is a failure of the page, whatever the test looks at.
            page.errors = [];
            page.on('pageerror', (error) => page.errors.push(error));
            return page;
        },
        async close() {
            await context.close();
            await rm(profile, { recursive: true, force: true });
        },
    };
}

function fakeTrayWatcher() {
    const program = process.env.WELKINOR_FAKE_TRAY_WATCHER;
    if (!program)
        throw new Error('WELKINOR_FAKE_TRAY_WATCHER must name the fake StatusNotifier watcher program');
    return program;
}

function sessionCommand(session, args) {
    switch (session) {
    case 'none':
        return [HOST, args];
    case 'bus':
        return ['dbus-run-session', ['--', HOST, ...args]];
    case 'tray':
    case 'watcher-without-tray':
        // A StatusNotifier watcher that owns its name before the host starts, with or without a
        // registered tray host.
        return ['dbus-run-session', ['--', fakeTrayWatcher(), session === 'tray' ? '--host' : '--no-host', '--', HOST, ...args]];
    case 'keyring':
        // The daemon forks and returns before it owns its bus name; the host decides at start
        // whether a keyring is there, so wait (10 s at most) until the name is owned.
        return ['dbus-run-session', ['--', 'sh', '-c',
            'eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets)"; ' +
            'for i in $(seq 100); do ' +
            'gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus ' +
            '--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true && break; ' +
            'sleep 0.1; done; exec "$0" "$@"', HOST, ...args]];
    default:
        throw new Error(`no such session: ${session}`);
    }
}

// The test host on a temp folder laid out like a home: HOME, the XDG folders, the data folder
// where the program would put it (so core_info and data_status agree). `downloads` writes the
// XDG user-dirs file naming that folder (relative to HOME) as Downloads; `seedSql` is run once by
// the host; `env` adds variables (WELKINOR_LATEST_URL). `session` is "none" (no session bus: the
// host keeps secrets in memory), "bus" (a private session bus without a keyring), "keyring" (a
// private session bus with an unlocked gnome-keyring), "tray" (a private session bus whose
// StatusNotifier watcher has a tray host) or "watcher-without-tray" (the watcher, but no host); the
// host, its bus and its keyring form one process group that stop() ends. `testCa` names a PEM file of extra trust anchors.
// `telegramBase` is the Bot API base the host's Telegram bot uses (a fake's url).
// `mcpAskLimitMs` shortens how long an assistant's ask waits for the person (ten minutes).
// `microsoftMail` ("IMAP_PORT,SMTP_PORT") puts the mailboxes Sign in with Microsoft stores on local servers.
// `fileLimit` starts the host with at most that many open files, as a desktop session gives.
// `dataFile` is written as the data file before the start, in place of a database (the bytes of a
// damaged file, say).
// The page opens on the main page: the setup wizard is stored as finished unless `firstStart`
// is set (or the seed already decided it).
export async function startHost({ seedSql, downloads, env = {}, session = 'none', testCa, telegramBase, mcpAskLimitMs, microsoftMail,
    fileLimit, dataFile, firstStart = false } = {}) {
    const root = await mkdtemp(join(tmpdir(), 'welkinor-host-'));
    const home = join(root, 'home');
    const config = join(home, '.config');
    const dataHome = join(home, '.local', 'share');
    const dataDir = join(dataHome, APP_ID);
    await mkdir(config, { recursive: true });
    await mkdir(dataHome, { recursive: true });
    if (downloads !== undefined)
        await writeFile(join(config, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="$HOME/${downloads}"\n`);
    if (dataFile !== undefined) {
        await mkdir(dataDir, { recursive: true });
        await writeFile(join(dataDir, 'welkinor.db'), dataFile);
    }

    const args = ['--data', dataDir, '--port', '0'];
    if (seedSql !== undefined) {
        const file = join(root, 'seed.sql');
        await writeFile(file, seedSql);
        args.push('--seed-sql', file);
    }
    if (testCa !== undefined)
        args.push('--test-ca', testCa);
    if (telegramBase !== undefined)
        args.push('--telegram-base', telegramBase);
    if (mcpAskLimitMs !== undefined)
        args.push('--mcp-ask-limit-ms', String(mcpAskLimitMs));
    if (microsoftMail !== undefined)
        args.push('--microsoft-mail', microsoftMail);
    const [sessionProgram, sessionArgs] = sessionCommand(session, args);
    const [program, programArgs] = fileLimit === undefined
        ? [sessionProgram, sessionArgs]
        : ['sh', ['-c', `ulimit -n ${Number(fileLimit)} && exec "$0" "$@"`, sessionProgram, ...sessionArgs]];
    const child = spawn(program, programArgs, {
        detached: true,
        env: {
            PATH: process.env.PATH,
            HOME: home,
            XDG_CONFIG_HOME: config,
            XDG_DATA_HOME: dataHome,
            XDG_CACHE_HOME: join(home, '.cache'),
            TZ: 'UTC',
            ...env,
        },
        stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });

    // The port, then one line on the keyring and one on the update check.
    const said = await new Promise((resolve, reject) => {
        const lines = [];
        const timer = setTimeout(() => reject(new Error(`the host did not start: ${stderr}`)), START_LIMIT_MS);
        createInterface({ input: child.stdout }).on('line', (line) => {
            lines.push(line);
            if (lines.length === 3) {
                clearTimeout(timer);
                resolve(lines);
            }
        });
        child.once('exit', (code) => {
            clearTimeout(timer);
            reject(new Error(`the host ended with ${code}: ${stderr}`));
        });
    });
    const port = Number(said[0]);
    const url = `http://127.0.0.1:${port}/`;

    const host = {
        url,
        root,
        home,
        dataDir,
        dbPath: join(dataDir, 'welkinor.db'),
        // What the host printed after the port.
        said: said.slice(1),
        stderr: () => stderr,
        // A call through the host's bridge, as the page makes it; gives the envelope.
        async call(cmd, callArgs = {}) {
            const response = await fetch(new URL('/__ipc', url), {
                method: 'POST',
                headers: { 'Content-Type': 'application/json' },
                body: JSON.stringify({ cmd, args: callArgs }),
            });
            return response.json();
        },
        // Runs the job once through job_run_now and gives that run once it has ended.
        async runJob(id, { dryRun }) {
            const newest = async () => {
                const runs = await host.call('job_runs', { id, limit: 1 });
                if (!runs.ok)
                    throw new Error(`job_runs: ${runs.error}`);
                return runs.value[0] ?? null;
            };
            const noted = (await newest())?.id ?? 0;
            const started = await host.call('job_run_now', { id, dryRun });
            if (!started.ok)
                throw new Error(`job_run_now: ${started.error}`);
            return waitUntil(async () => {
                const run = await newest();
                return run !== null && run.id > noted && run.finishedAt ? run : null;
            }, 30000);
        },
        // Every address handed to the browser so far.
        async opened() {
            return (await fetch(new URL('/__opened', url))).json();
        },
        async stop() {
            if (child.exitCode === null && child.signalCode === null) {
                const exited = once(child, 'exit');
                process.kill(-child.pid, 'SIGTERM');
                await exited;
            }
            await rm(root, { recursive: true, force: true });
        },
    };
    if (!firstStart && (await host.call('wizard_done')).value === false)
        await host.call('wizard_set_done', { done: true });
    return host;
}

const run = promisify(execFile);

// A fake server program named by the environment variable `variable`, started with `args`; it
// says its base address on its first line. Gives that address, the lines it printed after it
// (`lines`, growing as it prints) and stop().
async function startFakeProgram(variable, args) {
    const program = process.env[variable];
    if (!program)
        throw new Error(`${variable} must name the fake server program`);
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    const lines = [];
    const url = await new Promise((resolve) => {
        let first = true;
        createInterface({ input: child.stdout }).on('line', (line) => {
            if (first)
                resolve(line);
            else
                lines.push(line);
            first = false;
        });
    });
    return {
        url,
        lines,
        async stop() {
            if (child.exitCode === null && child.signalCode === null) {
                const exited = once(child, 'exit');
                child.kill('SIGTERM');
                await exited;
            }
        },
    };
}

// The fake Microsoft identity platform (WELKINOR_FAKE_IDENTITY_SERVER) signing in `address` as a
// personal or a work account; its `url` is the authority.
export function startFakeIdentity(address, account = 'personal') {
    return startFakeProgram('WELKINOR_FAKE_IDENTITY_SERVER', ['--address', address, '--account', account]);
}

// The fake AI provider program (WELKINOR_FAKE_AI_SERVER) listing these models and giving these
// chat answers first, one per request in order.
export function startFakeAi(models, replies = []) {
    return startFakeProgram('WELKINOR_FAKE_AI_SERVER',
        [...models.flatMap((id) => ['--model', id]), ...replies.flatMap((text) => ['--reply', text])]);
}

// The fake Stripe program (WELKINOR_FAKE_STRIPE_SERVER) accepting `key`, over these Stripe invoice
// objects (newest first).
export async function startFakeStripe(key, invoices) {
    const folder = await mkdtemp(join(tmpdir(), 'welkinor-stripe-'));
    const file = join(folder, 'invoices.json');
    await writeFile(file, JSON.stringify(invoices));
    const fake = await startFakeProgram('WELKINOR_FAKE_STRIPE_SERVER', ['--key', key, '--invoices', file]);
    return {
        url: fake.url,
        async stop() {
            await fake.stop();
            await rm(folder, { recursive: true, force: true });
        },
    };
}

// The fake ntfy server program (WELKINOR_FAKE_NTFY_SERVER). `publishes()` gives every publish it
// accepted so far, in order: {method, target, headers (a Map by lower-case name), body}.
export async function startFakeNtfy() {
    const fake = await startFakeProgram('WELKINOR_FAKE_NTFY_SERVER', []);
    return {
        url: fake.url,
        publishes: () => fake.lines.map((line) => {
            const { method, target, headers, body } = JSON.parse(line);
            return { method, target, headers: new Map(headers.map(([name, value]) => [name.toLowerCase(), value])), body };
        }),
        stop: () => fake.stop(),
    };
}

// The fake Telegram Bot API program (WELKINOR_FAKE_TELEGRAM_SERVER) accepting `token`; hand its
// url to startHost as telegramBase. queueUpdate(update) queues one update object (or an array) for
// getUpdates and gives their ids; calls() gives every Bot API call so far as [{method, body}].
export async function startFakeTelegram(token, { username } = {}) {
    const args = ['--token', token];
    if (username !== undefined)
        args.push('--username', username);
    const fake = await startFakeProgram('WELKINOR_FAKE_TELEGRAM_SERVER', args);
    return {
        url: fake.url,
        async queueUpdate(update) {
            const response = await fetch(`${fake.url}/__updates`, { method: 'POST', body: JSON.stringify(update) });
            if (!response.ok)
                throw new Error(`queueing an update: HTTP ${response.status}`);
            return response.json();
        },
        async calls() {
            const response = await fetch(`${fake.url}/__calls`);
            return response.json();
        },
        // Every later call of the Bot API method is read and never answered.
        async hang(method) {
            const response = await fetch(`${fake.url}/__hang`, { method: 'POST', body: JSON.stringify(method) });
            if (!response.ok)
                throw new Error(`hanging ${method}: HTTP ${response.status}`);
        },
        stop: fake.stop,
    };
}

// Polls `condition` (may be async) until it gives a true value, and gives that value. A condition
// still false after `limitMs` fails the test: a wait that ran out is never a pass. The default
// is Playwright's own for an action, room for a busy two-core computer; a condition that holds
// ends the wait at once.
export async function waitUntil(condition, limitMs = 30000) {
    const end = Date.now() + limitMs;
    for (;;) {
        const value = await condition();
        if (value)
            return value;
        if (Date.now() > end)
            throw new Error(`still not so after ${limitMs} ms: ${condition}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
}

// A test certificate authority and a server certificate it signed for 127.0.0.1, as PEM files in
// `folder`: {ca, cert, key}.
export async function makeTestCertificates(folder) {
    const file = (name) => join(folder, name);
    const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
    await run('openssl', ['req', '-x509', ...ec, '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '2',
        '-subj', '/CN=Welkinor Test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
        '-addext', 'keyUsage=critical,keyCertSign']);
    await run('openssl', ['req', ...ec, '-keyout', file('server.key'), '-out', file('server.csr'),
        '-subj', '/CN=127.0.0.1']);
    await writeFile(file('server.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
    await run('openssl', ['x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
        '-CAcreateserial', '-out', file('server.pem'), '-days', '2', '-extfile', file('server.ext')]);
    return { ca: file('ca.pem'), cert: file('server.pem'), key: file('server.key') };
}

// An update manifest server on 127.0.0.1 that holds every request until release() is called,
// then answers it with `manifest`. With `tls` ({cert, key} PEM files) it speaks HTTPS.
export async function startManifestServer(manifest, { tls } = {}) {
    const held = [];
    let released = false;
    let requests = 0;
    const answer = (response) => {
        response.writeHead(200, { 'Content-Type': 'application/json' });
        response.end(JSON.stringify(manifest));
    };
    const handle = (request, response) => {
        requests += 1;
        if (released)
            answer(response);
        else
            held.push(response);
    };
    const server = tls
        ? createTlsServer({ cert: await readFile(tls.cert), key: await readFile(tls.key) }, handle)
        : createServer(handle);
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    return {
        url: `${tls ? 'https' : 'http'}://127.0.0.1:${server.address().port}/latest.json`,
        requests: () => requests,
        release() {
            released = true;
            held.splice(0).forEach(answer);
        },
        async close() {
            server.closeAllConnections();
            server.close();
        },
    };
}
