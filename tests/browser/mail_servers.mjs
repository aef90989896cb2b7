// The real mail peers of the browser tests: Dovecot and aiosmtpd from the mail test servers program
// (WELKINOR_MAIL_TEST_SERVERS), what aiosmtpd received, and what Dovecot holds in a folder.

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { connect } from 'node:tls';

const MAIL_SERVERS = process.env.WELKINOR_MAIL_TEST_SERVERS;
if (!MAIL_SERVERS)
    throw new Error('WELKINOR_MAIL_TEST_SERVERS must name the mail test servers program');

// Dovecot and aiosmtpd, with these message files in the inbox; gives their ports (TLS and plain),
// the trust anchors, the one user, aiosmtpd's folder and stop(). With `oauth` both accept only
// XOAUTH2's access token `token` (Dovecot takes it as the password). With `inboxNamespace` every
// folder lives under "INBOX." and the Sent folder is "INBOX.Éléments envoyés" (in modified UTF-7).
export async function startMailServers(seeds = [], { oauth = false, inboxNamespace = false } = {}) {
    const args = [...(oauth ? ['--oauth'] : []), ...(inboxNamespace ? ['--inbox-namespace'] : []),
        ...seeds.flatMap((file) => ['--seed', file])];
    const child = spawn(MAIL_SERVERS, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    const line = await new Promise((resolve, reject) => {
        createInterface({ input: child.stdout }).once('line', resolve);
        child.once('exit', (code) => reject(new Error(`the mail test servers ended with ${code}`)));
    });
    return {
        ...JSON.parse(line),
        async stop() {
            if (child.exitCode === null && child.signalCode === null) {
                const exited = once(child, 'exit');
                child.kill('SIGTERM');
                await exited;
            }
        },
    };
}

// The Message-ID of each message in a text of headers or whole messages, in order.
function messageIds(text) {
    return [...text.matchAll(/^Message-ID:\s*(<[^>\r\n]*>)/gim)].map((match) => match[1]);
}

// The Message-IDs of the messages aiosmtpd has accepted completely (its envelope file is written
// last), in order of arrival.
export async function receivedMessageIds(servers) {
    const names = await readdir(servers.smtpFolder);
    const complete = names.filter((name) => /^message-\d+\.json$/.test(name)).sort();
    const ids = [];
    for (const name of complete) {
        const message = await readFile(join(servers.smtpFolder, name.replace(/\.json$/, '.eml')), 'latin1');
        ids.push(...messageIds(message.split(/\r?\n\r?\n/)[0]));
    }
    return ids;
}

// A minimal IMAP client over TLS: enough to sign in and read one folder's Message-IDs.
async function imapSession(servers) {
    const socket = connect({ host: '127.0.0.1', port: servers.imapPort, servername: 'localhost',
        ca: await readFile(servers.ca) });
    socket.setEncoding('latin1');
    let received = '';
    let wake = () => {};
    socket.on('data', (chunk) => {
        received += chunk;
        wake();
    });
    const closed = new Promise((resolve) => socket.once('close', resolve));
    socket.once('error', () => {});
    // Everything up to and including the line that starts with `prefix`.
    async function until(prefix) {
        for (;;) {
            const start = received.startsWith(prefix) ? 0 : received.indexOf(`\r\n${prefix}`);
            const end = start < 0 ? -1 : received.indexOf('\r\n', start + (start === 0 ? 0 : 2));
            if (end >= 0) {
                const text = received.slice(0, end + 2);
                received = received.slice(end + 2);
                return text;
            }
            const woken = new Promise((resolve) => { wake = resolve; });
            if (await Promise.race([woken.then(() => false), closed.then(() => true)]))
                throw new Error(`the IMAP server closed the connection: ${received}`);
        }
    }
    await until('* OK');
    let tags = 0;
    return {
        // The command's whole answer; a tagged NO or BAD is thrown.
        async command(text) {
            const tag = `t${++tags}`;
            socket.write(`${tag} ${text}\r\n`);
            const answer = await until(`${tag} `);
            const last = answer.slice(answer.lastIndexOf(`${tag} `));
            if (!last.startsWith(`${tag} OK`))
                throw new Error(`IMAP ${text.split(' ')[0]}: ${last.trim()}`);
            return answer;
        },
        close() {
            socket.end();
        },
    };
}

const quoted = (text) => `"${text.replace(/["\\]/g, '\\$&')}"`;

// The Message-IDs of the messages in the user's `folder` on Dovecot; none when it does not exist.
export async function folderMessageIds(servers, folder) {
    const session = await imapSession(servers);
    try {
        await session.command(`LOGIN ${quoted(servers.user)} ${quoted(servers.password)}`);
        const list = await session.command(`LIST "" ${quoted(folder)}`);
        if (!/^\* LIST /m.test(list))
            return [];
        const selected = await session.command(`EXAMINE ${quoted(folder)}`);
        const count = Number(/^\* (\d+) EXISTS/m.exec(selected)?.[1] ?? 0);
        if (count === 0)
            return [];
        return messageIds(await session.command('FETCH 1:* (BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])'));
    } finally {
        session.close();
    }
}
