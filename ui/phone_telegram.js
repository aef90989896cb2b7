// The phone card's Telegram panel: the steps to make a bot and paste its token, then the pairing
// code that connects one chat, then the paired bot with "Pair a different chat" and Remove.

import { button, element, submitOnEnter, textInput, webLink } from './elements.js';

// Telegram's public link to a bot, by its username.
export function telegramBotLink(name) {
    return `https://t.me/${encodeURIComponent(name)}`;
}

// What a token from BotFather looks like: digits, a colon, letters; cut off.
const TOKEN_SHAPE = '123456789:AAHfiqksKZ8WmR2zSjiQ7…';

export function telegramSection(ctx) {
    const { doc, bridge } = ctx;
    const node = element(doc, 'div', 'setup');

    // The token field and its Save live as long as the card, so a reply that redraws the panel
    // keeps what was typed and a check under way.
    const token = textInput(doc, 'password', 'Bot token');
    token.className = 'bot-token';
    let busy = false;
    const save = button(doc, 'Save', null, () => submit());
    const tokenRow = element(doc, 'div', 'row', token, save);
    submitOnEnter(tokenRow, save);

    function sync() {
        save.replaceChildren(doc.createTextNode(busy ? 'Checking…' : 'Save'));
        save.disabled = busy || token.value.trim() === '';
    }

    async function submit() {
        if (busy || token.value.trim() === '')
            return;
        busy = true;
        sync();
        await ctx.act('telegram_setup', { token: token.value });
        token.value = '';
        busy = false;
        sync();
    }

    token.addEventListener('input', sync);
    sync();

    function setupSteps() {
        return [element(doc, 'ol', 'steps',
            element(doc, 'li', null, 'In Telegram, open ', webLink(doc, bridge, '@BotFather', telegramBotLink('BotFather')),
                ' and send ', element(doc, 'code', null, '/newbot'), '. Pick any name.'),
            element(doc, 'li', null, 'BotFather replies with a token like ', element(doc, 'code', null, TOKEN_SHAPE),
                '. Paste it here. Use a new bot just for Welkinor.')),
        tokenRow];
    }

    function show(status) {
        const telegram = status?.telegram ?? {};
        const botName = telegram.botName ?? '';
        const title = element(doc, 'h3', null, 'Telegram ');
        if (telegram.paired === true)
            title.append(element(doc, 'span', 'ok', `· paired with @${botName}`));
        const nodes = [title];
        const code = typeof telegram.pairingCode === 'string' ? telegram.pairingCode : null;

        if (telegram.configured !== true) {
            nodes.push(...setupSteps());
        } else {
            if (telegram.paired !== true && code === null) {
                nodes.push(element(doc, 'div', 'row', element(doc, 'span', 'meta', `Bot @${botName} saved. Now connect your chat:`),
                    button(doc, 'Show pairing code', null, () => ctx.act('telegram_pair'))));
            }
            if (code !== null) {
                nodes.push(element(doc, 'p', 'pairing', 'Send ', element(doc, 'strong', 'code', code), ' to ',
                    webLink(doc, bridge, `@${botName}`, telegramBotLink(botName)),
                    ' within 15 minutes. Only the chat that sends it will be listened to.'));
            }
            nodes.push(element(doc, 'div', 'row',
                ...(telegram.paired === true ? [button(doc, 'Pair a different chat', null, () => ctx.act('telegram_pair'))] : []),
                button(doc, 'Remove Telegram', 'link', () => ctx.act('telegram_disconnect'))));
        }
        if (telegram.lastError)
            nodes.push(element(doc, 'p', 'error', telegram.lastError));
        node.replaceChildren(...nodes);
    }

    return { node, show };
}
