// The test host with the fake Bot API program. It runs the bot's poller as the program does: a
// chat that sends the code shown by telegram_pair is paired, through the host's own commands.
// And deciding in the window never waits on the phone: with the fake reading every card update
// and answering none, the window's skip and "approve many" are answered at once, and the updates
// still go out after the answer.

import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { startFakeTelegram, startHost, waitUntil } from './host.mjs';

const TOKEN = '123456789:AAFhostPollerToken_z';
const CHAT = 424242;

let host;
let telegram;

afterEach(async () => {
    await host?.stop();
    await telegram?.stop();
    [host, telegram] = [undefined, undefined];
});

test('a chat that sends the pairing code to the host\'s bot is paired', async () => {
    telegram = await startFakeTelegram(TOKEN);
    host = await startHost({ telegramBase: telegram.url });

    const setUp = await host.call('telegram_setup', { token: TOKEN });
    assert.equal(setUp.ok, true, setUp.error);
    const code = await host.call('telegram_pair');
    assert.equal(code.ok, true, code.error);

    await telegram.queueUpdate({ message: { chat: { id: CHAT }, text: ` ${code.value} ` } });
    const status = await waitUntil(async () => {
        const answer = await host.call('phone_status');
        return answer.value.telegram.paired ? answer.value.telegram : undefined;
    });
    assert.ok(status, 'the chat was not paired');
    assert.equal(status.pairingCode, null);
    assert.equal(status.lastError, null);

    const replies = (await telegram.calls()).filter((call) => call.method === 'sendMessage');
    assert.deepEqual(replies.map((call) => [call.body.chat_id, call.body.text]),
        [[CHAT, 'Paired. Welkinor will send approvals to this chat.']]);
});

const SILENT_TOKEN = '123456789:AAFhostSilentPhone_q';
const SILENT_CHAT = 515151;

// Three waiting approvals, each announced on Telegram with a card of its own.
const SEED = `
INSERT INTO approvals(id, job_id, kind, to_addr, subject, body, notified_json) VALUES
  (1, 'inbox-triage', 'email', 'ann@example.com', 'Re: Lunch', 'See you at noon.', '{"telegram":{"chat":${SILENT_CHAT},"message":11}}'),
  (2, 'inbox-triage', 'email', 'bob@example.com', 'Re: Plans', 'Tuesday works.', '{"telegram":{"chat":${SILENT_CHAT},"message":12}}'),
  (3, 'inbox-triage', 'email', 'cy@example.com', 'Re: Notes', 'Attached.', '{"telegram":{"chat":${SILENT_CHAT},"message":13}}');
`;

// Telegram's own limit for a card update is 20 seconds: an answer waiting for one would come
// after that. The limit here leaves a loaded machine ample room and still tells the two apart.
const ANSWER_LIMIT_MS = 12000;

async function answeredWithin(promise, what) {
    let timer;
    const late = new Promise((resolve) => {
        timer = setTimeout(() => resolve({ late: true }), ANSWER_LIMIT_MS);
    });
    const answer = await Promise.race([promise, late]);
    clearTimeout(timer);
    assert.notEqual(answer.late, true, `${what} waited for the phone`);
    return answer;
}

test('skipping and approving in the window are answered while Telegram holds every card update', async () => {
    telegram = await startFakeTelegram(SILENT_TOKEN);
    host = await startHost({ telegramBase: telegram.url, seedSql: SEED });
    const setUp = await host.call('telegram_setup', { token: SILENT_TOKEN });
    assert.equal(setUp.ok, true, setUp.error);
    await telegram.hang('editMessageText');
    await telegram.hang('sendMessage');

    const skipped = await answeredWithin(host.call('approvals_decide', { id: 1, action: 'skip' }), 'a skip');
    assert.equal(skipped.ok, true, skipped.error);
    assert.equal(skipped.value.status, 'rejected');

    // No mailbox is connected, so both sends fail and go back to waiting: their cards get a
    // "Not sent" reply each, which Telegram holds as well.
    const many = await answeredWithin(host.call('approvals_approve_many', { ids: [2, 3] }), '"approve many"');
    assert.equal(many.ok, true, many.error);
    assert.deepEqual(many.value.map(([id, failure]) => [id, typeof failure]), [[2, 'string'], [3, 'string']]);

    // The updates went out after the answers, and Telegram is still holding them.
    const asked = await waitUntil(async () => {
        const calls = await telegram.calls();
        const edits = calls.filter((call) => call.method === 'editMessageText');
        const replies = calls.filter((call) => call.method === 'sendMessage');
        return edits.length === 1 && replies.length === 2 ? { edits, replies } : undefined;
    });
    assert.ok(asked, 'the cards were never updated');
    assert.deepEqual(asked.edits.map((call) => [call.body.chat_id, call.body.message_id]), [[SILENT_CHAT, 11]]);
    assert.deepEqual(asked.replies.map((call) => call.body.reply_to_message_id).sort(), [12, 13]);
});
