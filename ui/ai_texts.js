// The sentences the AI card says of its presets, a test's answer and the month's spending.

import { formatCount, formatUsd, plural } from './format.js';

// "Ollama (on this computer)" names the connection "Ollama".
export function shortPresetLabel(label) {
    const open = label.lastIndexOf(' (');
    return open > 0 && label.endsWith(')') ? label.slice(0, open) : label;
}

// The line after a test question, from the ai_test reply.
export function answerText(reply) {
    const seconds = (Number(reply?.ms) / 1000).toFixed(1);
    const text = String(reply?.response?.text ?? '').trim();
    return `${reply?.response?.model} answered “${text}” in ${seconds} s, cost ${formatUsd(reply?.costUsd)}.`;
}

// `locale` exists for tests; the page groups thousands in the web view's own.
export function spendText(spend, locale) {
    const month = spend?.month ?? {};
    const tokens = (Number(month.inTokens) || 0) + (Number(month.outTokens) || 0);
    let text = `${formatUsd(month.knownUsd, { locale })} across ${plural(month.calls ?? 0, 'AI call')} (${formatCount(tokens, { locale })} tokens)`;
    if (typeof spend?.capUsd === 'number')
        text += ` · cap ${formatUsd(spend.capUsd, { locale })}`;
    text += '.';
    const unpriced = month.unknownPriceCalls ?? 0;
    if (unpriced === 1)
        text += ' 1 call used a model whose price Welkinor does not know, so it is not in this total.';
    else if (unpriced > 1)
        text += ` ${unpriced} calls used a model whose price Welkinor does not know, so they are not in this total.`;
    return text;
}
