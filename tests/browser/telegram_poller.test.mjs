// The test host runs the bot's poller as the program does: a chat that sends the code shown by
// telegram_pair is paired, through the host's own commands and the fake Bot API program.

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
    }, 20000);
    assert.ok(status, 'the chat was not paired');
    assert.equal(status.pairingCode, null);
    assert.equal(status.lastError, null);

    const replies = (await telegram.calls()).filter((call) => call.method === 'sendMessage');
    assert.deepEqual(replies.map((call) => [call.body.chat_id, call.body.text]),
        [[CHAT, 'Paired. Welkinor will send approvals to this chat.']]);
});
