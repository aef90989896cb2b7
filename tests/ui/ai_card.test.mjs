// The main page's "AI" card against the stand-in document and a scripted bridge: drawn only with a
// core that knows the AI commands, adding a connection per kind of preset, the role selects, the
// test row, spending and the monthly cap.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, settle } from './page_fakes.mjs';
import { chatModels, pickModel } from '../../ui/ai_models.js';
import { shortPresetLabel, spendText } from '../../ui/ai_texts.js';
import { removeQuestion } from '../../ui/ai_card.js';

const PRESETS = [
    { id: 'gemini', label: 'Google Gemini (free key)', wire: 'openai', baseUrl: 'https://gemini.example/v1beta/openai', needsKey: true, local: false, keyUrl: 'https://studio.example/apikey' },
    { id: 'openai', label: 'OpenAI', wire: 'openai', baseUrl: 'https://openai.example/v1', needsKey: true, local: false, keyUrl: 'https://platform.example/api-keys' },
    { id: 'ollama', label: 'Ollama (on this computer)', wire: 'openai', baseUrl: 'http://127.0.0.1:11434/v1', needsKey: false, local: true, keyUrl: null },
    { id: 'custom', label: 'Other (OpenAI-compatible)', wire: 'openai', baseUrl: '', needsKey: false, local: false, keyUrl: null },
];

const connection = (id, name, config) => ({
    id, kind: 'ai', name, configJson: typeof config === 'string' ? config : JSON.stringify(config), secretRef: null, createdAt: '2026-12-01T10:00:00.000Z',
});
const GEMINI = connection(4, 'Google Gemini', { preset: 'gemini', baseUrl: '' });
const LOCAL = connection(7, 'Ollama', { preset: 'ollama', baseUrl: '' });

const month = { knownUsd: 0.004, calls: 3, unknownPriceCalls: 0, inTokens: 1200, outTokens: 34 };
const SETTINGS = {
    fast: { connectionId: 4, model: 'gemini-2.5-flash' },
    strong: { connectionId: 7, model: 'llama3:8b' },
    spend: { month, capUsd: null },
};
const NONE_CHOSEN = { fast: null, strong: null, spend: { month: { knownUsd: 0, calls: 0, unknownPriceCalls: 0, inTokens: 0, outTokens: 0 }, capUsd: null } };

// The main page with the AI card loaded: presets, connections and settings answered, each
// connection's model list answered from `models` (a failure where it holds a text).
async function aiPage({ connections = [], settings = NONE_CHOSEN, models = {} } = {}) {
    const page = await mainPage();
    page.bridge.call('ai_presets').reply.resolve(PRESETS);
    await settle();
    page.bridge.last('list_connections').reply.resolve([
        { id: 1, kind: 'mail', name: 'Work mail', configJson: '{}', secretRef: 'x', createdAt: '' }, ...connections]);
    await settle();
    page.bridge.last('ai_settings').reply.resolve(settings);
    await settle();
    for (const call of page.bridge.calls.filter((c) => c.cmd === 'ai_models')) {
        const list = models[call.args.connectionId] ?? [];
        if (typeof list === 'string')
            call.reply.reject(list);
        else
            call.reply.resolve(list);
    }
    await settle();
    return { ...page, ai: () => page.card('AI') };
}

// Answers the latest call of `cmd`, then lets the page react.
async function answer(page, cmd, value) {
    page.bridge.last(cmd).reply.resolve(value);
    await settle();
}
async function refuse(page, cmd, text) {
    page.bridge.last(cmd).reply.reject(text);
    await settle();
}

const buttons = (node) => node.findAll((e) => e.tagName === 'BUTTON').map((b) => b.textContent);

describe('helpers', () => {
    test('chat models leave out every model that cannot chat', () => {
        assert.deepEqual(chatModels(['gpt-4o', 'text-embedding-3-small', 'TTS-1', 'Whisper-1', 'dall-e-3', 'gpt-4o-realtime',
            'gemini-2.5-flash', 'imagen-3', 'omni-moderation', 'gpt-4o-search-preview', 'veo-2', 'llama3:8b']),
        ['gpt-4o', 'gemini-2.5-flash', 'llama3:8b']);
        assert.deepEqual(chatModels(null), []);
    });

    test('model pick', () => {
        const cases = [
            ['gemini', ['gemini-2.0-flash', 'gemini-2.5-flash', 'gemini-2.5-pro'], 'gemini-2.5-flash'],
            ['gemini', ['gemini-2.5-pro', 'gemini-2.5-flash-lite', 'gemini-1.5-pro'], 'gemini-2.5-pro'],
            ['gemini', ['gemini-2.10-flash', 'gemini-2.9-flash', 'gemini-3-flash'], 'gemini-3-flash'],
            ['gemini', ['gemini-2.9-flash', 'gemini-2.10-flash'], 'gemini-2.10-flash'],
            ['openai', ['gpt-4o', 'gemini-2.5-flash'], 'gpt-4o'],
            ['ollama', [], null],
        ];
        for (const [preset, models, picked] of cases)
            assert.equal(pickModel(preset, models), picked, models.join());
    });

    test('short preset label', () => {
        const cases = [['Ollama (on this computer)', 'Ollama'], ['Anthropic (Claude)', 'Anthropic'], ['OpenAI', 'OpenAI'], ['(x)', '(x)']];
        for (const [label, short] of cases)
            assert.equal(shortPresetLabel(label), short);
    });

    test('spending line', () => {
        const cases = [
            [{ month, capUsd: null }, '$0.0040 across 3 AI calls (1,234 tokens).'],
            [{ month: { ...month, calls: 1, knownUsd: 12.5 }, capUsd: 25 }, '$12.50 across 1 AI call (1,234 tokens) · cap $25.00.'],
            [{ month: { ...month, unknownPriceCalls: 1 }, capUsd: 0 },
                '$0.0040 across 3 AI calls (1,234 tokens) · cap $0.00. 1 call used a model whose price Welkinor does not know, so it is not in this total.'],
            [{ month: { ...month, unknownPriceCalls: 2 }, capUsd: null },
                '$0.0040 across 3 AI calls (1,234 tokens). 2 calls used a model whose price Welkinor does not know, so they are not in this total.'],
        ];
        for (const [spend, text] of cases)
            assert.equal(spendText(spend, 'en-US'), text);
        // Dollars, tokens and the cap grouped the same way on the one line.
        assert.equal(spendText({ month: { ...month, calls: 1, knownUsd: 1234.5 }, capUsd: 2000 }, 'de-DE'),
            '$1.234,50 across 1 AI call (1.234 tokens) · cap $2.000,00.');
    });
});

describe('the question before removing a connection', () => {
    test('names the key and the roles the removal clears', () => {
        const keyed = { ...GEMINI, secretRef: 'welkinor-connection-4' };
        const both = { ...NONE_CHOSEN, fast: { connectionId: 4, model: 'a' }, strong: { connectionId: 4, model: 'b' } };
        const cases = [
            [keyed, both, 'Remove Google Gemini? Welkinor forgets its key. Its model choices for Quick work (sorting, labelling) and '
                + 'Writing (drafts you will read) are cleared; jobs that need them stop until you choose another model.'],
            [LOCAL, SETTINGS, 'Remove Ollama? Its model choice for Writing (drafts you will read) is cleared; jobs that need it stop '
                + 'until you choose another model.'],
            [keyed, NONE_CHOSEN, 'Remove Google Gemini? Welkinor forgets its key. No model choice uses it.'],
            // A role that another connection serves stays.
            [LOCAL, { ...NONE_CHOSEN, fast: { connectionId: 70, model: 'a' } }, 'Remove Ollama? No model choice uses it.'],
            // Before ai_settings has answered the roles are not known.
            [keyed, null, 'Remove Google Gemini? Welkinor forgets its key. Any model choice that uses it is cleared.'],
        ];
        for (const [connection, settings, text] of cases)
            assert.equal(removeQuestion(connection, settings), text);
    });
});

describe('"AI" card', () => {
    test('a core without the AI commands gets no card and no error, and is asked nothing more', async () => {
        const page = await mainPage();
        await refuse(page, 'ai_presets', 'Command ai_presets not found');
        assert.equal(page.card('AI'), undefined);
        assert.equal(page.shell().find((e) => e.className === 'error'), undefined);
        assert.equal(page.bridge.count('list_connections'), 0);
        assert.ok(page.dataCard());
    });

    test('another ai_presets failure draws the card without preset buttons and without a message', async () => {
        const page = await mainPage();
        await refuse(page, 'ai_presets', 'database is locked');
        await answer(page, 'list_connections', []);
        await answer(page, 'ai_settings', NONE_CHOSEN);
        const card = page.card('AI');
        assert.deepEqual(buttons(card), []);
        assert.equal(card.byClass('error'), undefined);
        // It stands before "Your data".
        const cards = page.shell().findAll((e) => e.className === 'card');
        assert.deepEqual(cards.map((c) => c.children[0].textContent), ['Waiting for your OK ', 'Jobs', 'Invoices', 'AI', 'Your data']);
    });

    test('lists AI connections with their preset and model count; each list is asked once', async () => {
        const broken = connection(9, 'Broken', 'not json');
        const unknown = connection(11, 'Mystery', { preset: 'mistral', baseUrl: '' });
        const page = await aiPage({
            connections: [GEMINI, LOCAL, broken, unknown],
            settings: SETTINGS,
            models: { 4: ['gemini-2.5-flash', 'text-embedding-004', 'gemini-2.5-pro'], 7: 'connection refused', 9: ['x'], 11: [] },
        });
        const items = page.ai().byClass('list').children;
        assert.deepEqual(items.map((li) => li.textContent), [
            'Google Gemini Google Gemini (free key) · 2 modelsRemove',
            'Ollama Ollama (on this computer) · 0 modelsRemove',
            'Broken  · 1 modelRemove',
            'Mystery mistral · 0 modelsRemove',
        ]);
        assert.deepEqual(page.bridge.calls.filter((c) => c.cmd === 'ai_models').map((c) => c.args), [
            { connectionId: 4 }, { connectionId: 7 }, { connectionId: 9 }, { connectionId: 11 }]);
        assert.deepEqual(buttons(page.ai().byClass('row')), PRESETS.map((p) => `Add ${p.label}`));

        // "Remove" asks first; Cancel sends nothing.
        const asked = [];
        globalThis.confirm = (text) => {
            asked.push(text);
            return false;
        };
        items[0].byText('BUTTON', 'Remove').click();
        items[2].byText('BUTTON', 'Remove').click();
        assert.deepEqual(asked, [
            'Remove Google Gemini? Its model choice for Quick work (sorting, labelling) is cleared; jobs that need it stop until you choose another model.',
            'Remove Broken? No model choice uses it.',
        ]);
        assert.equal(page.bridge.count('delete_connection'), 0);

        // OK deletes and loads again; the lists already loaded are not asked for again.
        globalThis.confirm = () => true;
        items[2].byText('BUTTON', 'Remove').click();
        delete globalThis.confirm;
        assert.deepEqual(page.bridge.last('delete_connection').args, { id: 9 });
        await answer(page, 'delete_connection', null);
        await answer(page, 'list_connections', [GEMINI, LOCAL]);
        await answer(page, 'ai_settings', SETTINGS);
        assert.equal(page.bridge.count('ai_models'), 4);
        assert.equal(page.ai().byClass('list').children.length, 2);
    });

    test('a connection of "Other" is listed without its name repeated in the preset label', async () => {
        const other = connection(12, 'Other', { preset: 'custom', baseUrl: 'http://10.0.0.5:8080/v1' });
        const office = connection(13, 'Office model', { preset: 'custom', baseUrl: 'http://10.0.0.6:8080/v1' });
        const page = await aiPage({ connections: [other, office], settings: NONE_CHOSEN, models: { 12: ['m1', 'm2'], 13: [] } });
        const items = page.ai().byClass('list').children;
        assert.deepEqual(items.map((li) => [li.children[0].textContent, li.byClass('meta').textContent]), [
            ['Other', 'OpenAI-compatible · 2 models'],
            ['Office model', 'Other (OpenAI-compatible) · 0 models'],
        ]);
    });

    test('a failed load shows its text in the card\'s error line', async () => {
        const page = await mainPage();
        await answer(page, 'ai_presets', PRESETS);
        await refuse(page, 'list_connections', 'database is locked <b>now</b>');
        const card = page.card('AI');
        assert.equal(card.children.at(-1).textContent, 'database is locked <b>now</b>');
        assert.equal(card.children.at(-1).children[0].className, 'error');
        assert.equal(page.bridge.count('ai_settings'), 0);
        assert.equal(card.byText('BUTTON', 'Set up a free Gemini key').tagName, 'BUTTON');
    });

    describe('adding a connection', () => {
        const answered = { response: { text: ' ready\n', model: 'gemini-2.5-flash', inTokens: 9, outTokens: 1, reportedCostUsd: null }, costUsd: 0.00012, ms: 1234 };
        const kinds = [
            {
                name: 'the first Gemini key',
                button: 'Set up a free Gemini key',
                connections: [],
                fill: (panel) => panel.find((e) => e.type === 'password').typeText('AIza-secret-key'),
                args: { preset: 'gemini', name: 'Google Gemini', baseUrl: '', apiKey: 'AIza-secret-key' },
                models: ['gemini-2.0-flash', 'text-embedding-004', 'gemini-2.5-flash', 'gemini-2.5-pro'],
                model: 'gemini-2.5-flash',
                roles: true,
            },
            {
                name: 'a second, local connection at its own address',
                button: 'Add Ollama (on this computer)',
                connections: [GEMINI],
                fill: (panel) => panel.find((e) => e.tagName === 'INPUT').typeText('http://127.0.0.1:11500/v1'),
                args: { preset: 'ollama', name: 'Ollama', baseUrl: 'http://127.0.0.1:11500/v1', apiKey: null },
                models: ['nomic-embed-text', 'llama3:8b'],
                model: 'llama3:8b',
                roles: false,
            },
            {
                name: 'a local connection at the default address',
                button: 'Add Ollama (on this computer)',
                connections: [],
                fill: () => {},
                args: { preset: 'ollama', name: 'Ollama', baseUrl: '', apiKey: null },
                models: ['llama3:8b'],
                model: 'llama3:8b',
                roles: true,
            },
            {
                name: 'a custom endpoint without a key',
                button: 'Add Other (OpenAI-compatible)',
                connections: [GEMINI],
                fill: (panel) => {
                    panel.find((e) => e.tagName === 'INPUT' && e.type === 'text').typeText('http://10.0.0.5:8080/v1');
                    panel.find((e) => e.type === 'password').typeText('   ');
                },
                args: { preset: 'custom', name: 'Other', baseUrl: 'http://10.0.0.5:8080/v1', apiKey: null },
                models: ['qwen2.5'],
                model: 'qwen2.5',
                roles: false,
            },
            {
                name: 'a custom endpoint with a key',
                button: 'Add Other (OpenAI-compatible)',
                connections: [GEMINI],
                fill: (panel) => {
                    panel.find((e) => e.tagName === 'INPUT' && e.type === 'text').typeText('https://llm.example/v1');
                    panel.find((e) => e.type === 'password').typeText('sk-custom');
                },
                args: { preset: 'custom', name: 'Other', baseUrl: 'https://llm.example/v1', apiKey: 'sk-custom' },
                models: ['qwen2.5'],
                model: 'qwen2.5',
                roles: false,
            },
        ];
        for (const kind of kinds) {
            test(`${kind.name}: add, list models, test${kind.roles ? ', set both roles' : ''}, then "Connected."`, async () => {
                const page = await aiPage({ connections: kind.connections, settings: kind.connections.length ? SETTINGS : NONE_CHOSEN });
                page.ai().byText('BUTTON', kind.button).click();
                const panel = page.ai().byClass('setup');
                assert.equal(page.ai().find((e) => e.className === 'row' && e.children.length === PRESETS.length), undefined);
                kind.fill(panel);
                panel.byText('BUTTON', 'Save and test').click();
                const busy = panel.byText('BUTTON', 'Testing…');
                assert.equal(busy.disabled, true);
                assert.equal(panel.byText('BUTTON', 'Cancel').disabled, true);
                assert.deepEqual(page.bridge.last('ai_add_connection').args, kind.args);

                await answer(page, 'ai_add_connection', 12);
                assert.deepEqual(page.bridge.last('ai_models').args, { connectionId: 12 });
                await answer(page, 'ai_models', kind.models);
                assert.deepEqual(page.bridge.last('ai_test').args, { connectionId: 12, model: kind.model });
                await answer(page, 'ai_test', { ...answered, response: { ...answered.response, model: kind.model } });
                if (kind.roles) {
                    assert.deepEqual(page.bridge.last('ai_set_role').args, { role: 'fast', connectionId: 12, model: kind.model });
                    await answer(page, 'ai_set_role', null);
                    assert.deepEqual(page.bridge.last('ai_set_role').args, { role: 'strong', connectionId: 12, model: kind.model });
                    await answer(page, 'ai_set_role', null);
                }
                assert.equal(page.bridge.count('ai_set_role'), kind.roles ? 2 : 0);
                assert.equal(panel.byClass('ok').textContent, `Connected. ${kind.model} answered “ready” in 1.2 s, cost $0.0001.`);
                assert.equal(page.bridge.count('delete_connection'), 0);

                // "Done" closes the panel and loads again; the new list is not asked for again.
                const loads = page.bridge.count('list_connections');
                panel.byText('BUTTON', 'Done').click();
                assert.equal(page.ai().byClass('setup'), undefined);
                assert.equal(page.bridge.count('list_connections'), loads + 1);
                await answer(page, 'list_connections', [...kind.connections, connection(12, kind.args.name, { preset: kind.args.preset, baseUrl: '' })]);
                await answer(page, 'ai_settings', SETTINGS);
                assert.equal(page.bridge.calls.filter((c) => c.cmd === 'ai_models' && c.args.connectionId === 12).length, 1);
            });
        }

        test('the Gemini panel: steps, the key link, a password input with the focus, no save without a key', async () => {
            const page = await aiPage();
            page.ai().byText('BUTTON', 'Set up a free Gemini key').click();
            const panel = page.ai().byClass('setup');
            assert.equal(panel.children[0].textContent, 'Google Gemini (free key)');
            assert.deepEqual(panel.byClass('steps').children.map((li) => li.textContent), [
                'Open Google AI Studio and sign in with any Google account.',
                'Press Create API key. No card is needed for the free tier.',
                'Copy the key and paste it below.',
            ]);
            const key = panel.find((e) => e.tagName === 'INPUT');
            assert.equal(key.type, 'password');
            assert.equal(page.doc.activeElement, key);
            assert.equal(panel.find((e) => e.className === 'field').textContent, 'API key');
            const save = panel.byText('BUTTON', 'Save and test');
            assert.equal(save.disabled, true);
            key.typeText('  ');
            assert.equal(save.disabled, true);
            key.typeText('AIza');
            assert.equal(save.disabled, false);

            panel.byText('A', 'Google AI Studio').dispatch('click');
            assert.deepEqual(page.bridge.last('open_link').args, { url: 'https://studio.example/apikey' });

            panel.byText('BUTTON', 'Cancel').click();
            assert.equal(page.ai().byClass('setup'), undefined);
            assert.equal(page.bridge.count('ai_add_connection'), 0);
            assert.equal(page.bridge.count('list_connections'), 2);
        });

        test('other panels: the key page by its host, the local hint, the address field', async () => {
            const page = await aiPage();
            page.ai().byText('BUTTON', 'Add OpenAI').click();
            assert.equal(page.ai().byClass('setup').byClass('meta').textContent, 'Get a key at platform.example.');
            page.ai().byClass('setup').byText('BUTTON', 'Cancel').click();

            page.ai().byText('BUTTON', 'Add Ollama (on this computer)').click();
            const panel = page.ai().byClass('setup');
            assert.equal(panel.byClass('meta').textContent, 'Start Ollama first, with at least one model downloaded.');
            const address = panel.find((e) => e.tagName === 'INPUT');
            assert.equal(address.value, 'http://127.0.0.1:11434/v1');
            assert.equal(address.placeholder, 'http://127.0.0.1:8080/v1');
            assert.equal(panel.find((e) => e.type === 'password'), undefined);
            assert.equal(panel.byText('BUTTON', 'Save and test').disabled, false);
            panel.byText('BUTTON', 'Cancel').click();

            page.ai().byText('BUTTON', 'Add Other (OpenAI-compatible)').click();
            const custom = page.ai().byClass('setup');
            assert.equal(custom.find((e) => e.tagName === 'INPUT').value, '');
            assert.deepEqual(custom.findAll((e) => e.className === 'field').map((f) => f.textContent), ['Address', 'API key (if it needs one)']);
        });

        const failures = [
            { name: 'the add refused', step: async (page) => refuse(page, 'ai_add_connection', 'This preset needs an API key.'), text: 'This preset needs an API key.', removed: false },
            {
                name: 'no chat model listed',
                step: async (page) => { await answer(page, 'ai_add_connection', 12); await answer(page, 'ai_models', ['text-embedding-004', 'embedding-001']); },
                text: 'The provider answered but listed no chat models.',
                removed: true,
            },
            {
                name: 'the model list failing',
                step: async (page) => { await answer(page, 'ai_add_connection', 12); await refuse(page, 'ai_models', 'The provider refused the API key. (401)'); },
                text: 'The provider refused the API key. (401)',
                removed: true,
            },
            {
                name: 'the test failing',
                step: async (page) => {
                    await answer(page, 'ai_add_connection', 12);
                    await answer(page, 'ai_models', ['gemini-2.5-flash']);
                    await refuse(page, 'ai_test', 'The provider does not know this model name. (<b>404</b>)');
                },
                text: 'The provider does not know this model name. (<b>404</b>)',
                removed: true,
            },
        ];
        for (const f of failures) {
            test(`${f.name}: the text shows unchanged, the panel stays open${f.removed ? ' and the new connection goes again' : ''}`, async () => {
                const page = await aiPage();
                page.ai().byText('BUTTON', 'Set up a free Gemini key').click();
                const panel = page.ai().byClass('setup');
                panel.find((e) => e.type === 'password').typeText('AIza-secret-key');
                panel.byText('BUTTON', 'Save and test').click();
                await f.step(page);
                assert.equal(panel.byClass('error').textContent, f.text);
                assert.equal(page.ai().byClass('setup'), panel);
                assert.equal(panel.byText('BUTTON', 'Save and test').disabled, false);
                assert.equal(page.bridge.count('ai_set_role'), 0);
                assert.deepEqual(page.bridge.calls.filter((c) => c.cmd === 'delete_connection').map((c) => c.args), f.removed ? [{ id: 12 }] : []);
                // A failed removal is ignored.
                if (f.removed)
                    await refuse(page, 'delete_connection', 'database is locked');
                assert.equal(panel.findAll((e) => e.className === 'error').length, 1);

                // The key went to ai_add_connection only.
                const elsewhere = page.bridge.calls.filter((c) => c.cmd !== 'ai_add_connection');
                assert.equal(JSON.stringify(elsewhere.map((c) => c.args)).includes('AIza-secret-key'), false);

                // Trying again clears the error.
                panel.byText('BUTTON', 'Save and test').click();
                assert.equal(panel.byClass('error'), undefined);
            });
        }
    });

    describe('models, test and spending', () => {
        const models = { 4: ['gemini-2.5-flash', 'gemini-2.5-pro', 'text-embedding-004'], 7: ['llama3:8b', 'whisper-large'] };
        const roleSelect = (page, label) => page.ai().find((e) => e.className === 'field' && e.children[0].textContent === label).children[1];

        test('role selects: choices, one group per connection, and ai_set_role on a change', async () => {
            const settings = { ...SETTINGS, strong: null, fast: { connectionId: 7, model: 'gone-model' } };
            const page = await aiPage({ connections: [GEMINI, LOCAL], settings, models });
            assert.equal(page.ai().byText('H3', 'Which model does what').tagName, 'H3');
            const fast = roleSelect(page, 'Quick work (sorting, labelling)');
            const strong = roleSelect(page, 'Writing (drafts you will read)');
            const options = (select) => select.children.map((o) => (o.tagName === 'OPTGROUP'
                ? [o.label, o.children.map((c) => [c.value, c.textContent])]
                : [o.value, o.textContent]));
            assert.deepEqual(options(strong), [
                ['', 'Choose a model…'],
                ['Google Gemini', [['4:gemini-2.5-flash', 'gemini-2.5-flash'], ['4:gemini-2.5-pro', 'gemini-2.5-pro']]],
                ['Ollama', [['7:llama3:8b', 'llama3:8b']]],
            ]);
            assert.equal(strong.value, '');
            assert.deepEqual(options(fast)[0], ['7:gone-model', 'gone-model']);
            assert.equal(fast.value, '7:gone-model');

            strong.value = '7:llama3:8b';
            strong.dispatch('change');
            assert.deepEqual(page.bridge.last('ai_set_role').args, { role: 'strong', connectionId: 7, model: 'llama3:8b' });
            await refuse(page, 'ai_set_role', 'connection 7 is not an AI connection');
            const strongField = page.ai().find((e) => e.className === 'field' && e.children[0].textContent === 'Writing (drafts you will read)');
            assert.equal(strongField.byClass('error').textContent, 'connection 7 is not an AI connection');

            const loads = page.bridge.count('list_connections');
            roleSelect(page, 'Writing (drafts you will read)').value = '4:gemini-2.5-pro';
            roleSelect(page, 'Writing (drafts you will read)').dispatch('change');
            assert.deepEqual(page.bridge.last('ai_set_role').args, { role: 'strong', connectionId: 4, model: 'gemini-2.5-pro' });
            await answer(page, 'ai_set_role', null);
            assert.equal(page.bridge.count('list_connections'), loads + 1);
            await answer(page, 'list_connections', [GEMINI, LOCAL]);
            await answer(page, 'ai_settings', { ...settings, strong: { connectionId: 4, model: 'gemini-2.5-pro' } });
            assert.equal(roleSelect(page, 'Writing (drafts you will read)').value, '4:gemini-2.5-pro');
            assert.equal(page.ai().findAll((e) => e.className === 'error').length, 0);
        });

        test('no role chosen: no test row; no connection: no settings at all', async () => {
            const none = await aiPage({ connections: [GEMINI], settings: NONE_CHOSEN, models });
            assert.ok(none.ai().byText('H3', 'Spending this month'));
            assert.equal(none.ai().byText('BUTTON', 'Test connection'), undefined);
            const empty = await aiPage({ settings: SETTINGS });
            assert.equal(empty.ai().byText('H3', 'Which model does what'), undefined);
            assert.equal(empty.ai().byClass('list'), undefined);
        });

        test('"Test connection" tests the strong choice, else the fast one, and shows the answer or the failure', async () => {
            const cases = [
                { settings: SETTINGS, args: { connectionId: 7, model: 'llama3:8b' } },
                { settings: { ...SETTINGS, strong: null }, args: { connectionId: 4, model: 'gemini-2.5-flash' } },
            ];
            for (const c of cases) {
                const page = await aiPage({ connections: [GEMINI, LOCAL], settings: c.settings, models });
                const row = page.ai().byText('BUTTON', 'Test connection');
                row.click();
                assert.equal(row.textContent, 'Testing…');
                assert.equal(row.disabled, true);
                assert.deepEqual(page.bridge.last('ai_test').args, c.args);
                await refuse(page, 'ai_test', 'Could not reach the provider: connection refused');
                assert.equal(row.textContent, 'Test connection');
                assert.equal(page.ai().find((e) => e.tagName === 'SPAN' && e.className === 'error').textContent,
                    'Could not reach the provider: connection refused');

                row.click();
                assert.equal(page.ai().find((e) => e.tagName === 'SPAN' && e.className === 'error'), undefined);
                await answer(page, 'ai_test', { response: { text: 'Ready.', model: c.args.model }, costUsd: null, ms: 250 });
                // The result stays through the reload that follows.
                await answer(page, 'list_connections', [GEMINI, LOCAL]);
                await answer(page, 'ai_settings', c.settings);
                assert.equal(page.ai().find((e) => e.tagName === 'SPAN' && e.className === 'ok').textContent,
                    `${c.args.model} answered “Ready.” in 0.3 s, cost unknown.`);
            }
        });

        async function spendingPage(capUsd) {
            const page = await aiPage({ connections: [GEMINI], settings: { ...SETTINGS, spend: { month, capUsd } }, models });
            const section = page.ai().byText('H3', 'Spending this month');
            const input = page.ai().find((e) => e.inputMode === 'decimal');
            return { page, section, input, save: page.ai().byText('BUTTON', 'Save cap') };
        }

        test('the spending section: the month, the cap input, the hint', async () => {
            const { page, input } = await spendingPage(25);
            const meta = page.ai().findAll((e) => e.className === 'meta').map((e) => e.textContent);
            assert.ok(meta.includes(spendText({ month, capUsd: 25 })));
            assert.equal(input.value, '25');
            assert.equal(input.placeholder, 'no cap');
            assert.equal(page.ai().find((e) => e.className === 'field inline').children[0].textContent, 'Monthly cap ($)');
            assert.equal(page.ai().byClass('hint').textContent,
                'At the cap, jobs pause until the 1st or until you raise it. Models on this computer are never capped.');
            assert.equal((await spendingPage(null)).input.value, '');
        });

        const caps = [
            { typed: '12.5', sent: 12.5 },
            { typed: ' 0 ', sent: 0 },
            { typed: '', sent: null },
            { typed: '   ', sent: null },
            { typed: 'abc', message: 'Enter an amount in dollars, or leave it empty for no cap.' },
            { typed: '-5', message: 'Enter an amount in dollars, or leave it empty for no cap.' },
            { typed: 'Infinity', message: 'Enter an amount in dollars, or leave it empty for no cap.' },
        ];
        for (const c of caps) {
            test(`"Save cap" with ${JSON.stringify(c.typed)}`, async () => {
                const { page, input, save } = await spendingPage(25);
                input.typeText(c.typed);
                save.click();
                if (c.message !== undefined) {
                    assert.equal(page.bridge.count('ai_set_cap'), 0);
                    assert.equal(page.ai().byClass('error').textContent, c.message);
                    return;
                }
                assert.deepEqual(page.bridge.last('ai_set_cap').args, { capUsd: c.sent });
                const loads = page.bridge.count('list_connections');
                await answer(page, 'ai_set_cap', null);
                assert.equal(page.bridge.count('list_connections'), loads + 1);
                assert.equal(page.ai().byClass('error'), undefined);
            });
        }

        test('a refused cap shows the text; the next press clears it', async () => {
            const { page, input, save } = await spendingPage(null);
            input.typeText('0');
            save.click();
            await refuse(page, 'ai_set_cap', 'the cap must be a positive amount');
            assert.equal(page.ai().byClass('error').textContent, 'the cap must be a positive amount');
            assert.equal(input.value, '0');
            input.typeText('x');
            save.click();
            assert.equal(page.ai().findAll((e) => e.className === 'error').map((e) => e.textContent).join('|'),
                'Enter an amount in dollars, or leave it empty for no cap.');
        });
    });
});
