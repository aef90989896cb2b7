// The card "AI".

import { aiAddPanel, CUSTOM_PRESET } from './ai_add_panel.js';
import { chatModels } from './ai_models.js';
import { answerText, shortPresetLabel, spendText } from './ai_texts.js';
import { confirmDialog } from './confirm.js';
import { button, element, labelledField, option } from './elements.js';
import { plural } from './format.js';

const BAD_CAP = 'Enter an amount in dollars, or leave it empty for no cap.';

// The preset a connection was made with, from its stored configuration.
function connectionPresetId(connection) {
    try {
        const config = JSON.parse(connection.configJson);
        return typeof config?.preset === 'string' ? config.preset : null;
    } catch {
        return null;
    }
}

// One role's select: its value is "{connectionId}:{model}".
function roleField(doc, { label, choice, connections, models, error, onChoose }) {
    const select = doc.createElement('select');
    const current = choice ? `${choice.connectionId}:${choice.model}` : '';
    if (!choice)
        select.append(option(doc, '', 'Choose a model…'));
    else if (!(models.get(choice.connectionId) ?? []).includes(choice.model))
        select.append(option(doc, current, choice.model));
    for (const connection of connections) {
        const group = doc.createElement('optgroup');
        group.label = connection.name;
        for (const model of models.get(connection.id) ?? [])
            group.append(option(doc, `${connection.id}:${model}`, model));
        select.append(group);
    }
    select.value = current;
    select.addEventListener('change', () => {
        const value = select.value;
        const colon = value.indexOf(':');
        if (colon < 0)
            return;
        onChoose(Number(value.slice(0, colon)), value.slice(colon + 1));
    });
    const field = labelledField(doc, 'field', label, select);
    if (error !== null)
        field.append(element(doc, 'span', 'error', error));
    return field;
}

const ROLES = [['fast', 'Quick work (sorting, labelling)'], ['strong', 'Writing (drafts you will read)']];

// The question before a connection is removed. Removing it also clears every role whose model
// comes from it, and the jobs that need such a role stop until another model is chosen, so the
// question names those roles. `settings` is null while the roles are not known yet.
export function removeQuestion(connection, settings) {
    const key = connection.secretRef !== null && connection.secretRef !== undefined ? ' Welkinor forgets its key.' : '';
    let roles;
    if (settings === null || typeof settings !== 'object') {
        roles = ' Any model choice that uses it is cleared.';
    } else {
        const cleared = ROLES.filter(([role]) => settings[role]?.connectionId === connection.id).map(([, label]) => label);
        if (cleared.length === 0)
            roles = ' No model choice uses it.';
        else if (cleared.length === 1)
            roles = ` Its model choice for ${cleared[0]} is cleared; jobs that need it stop until you choose another model.`;
        else
            roles = ` Its model choices for ${cleared.join(' and ')} are cleared; jobs that need them stop until you choose another model.`;
    }
    return `Remove ${connection.name}?${key}${roles}`;
}

// "AI": connections, adding one per preset, the model of each role, a test and the monthly cap.
// Drawn from fixed slots, so a reload never rebuilds an open add panel (and its typed key) or the
// cap input.
export function aiCard(doc, view, bridge, presets) {
    let connections = [];
    let settings = null;
    const models = new Map();
    const modelsAsked = new Set();
    let panelOpen = false;
    // The add buttons by preset id, so a closed panel gives the focus back to its own.
    const presetButtons = new Map();
    const roleErrors = { fast: null, strong: null };

    const listSlot = element(doc, 'div');
    const addSlot = element(doc, 'div');
    const settingsSlot = element(doc, 'div');
    const errorSlot = element(doc, 'div');

    function load() {
        view.call('list_connections').then((list) => {
            connections = (Array.isArray(list) ? list : []).filter((c) => c?.kind === 'ai');
            draw();
            return view.call('ai_settings').then((reply) => {
                settings = reply;
                draw();
            }, showLoadError).then(loadModels);
        }, showLoadError);
    }

    function showLoadError(text) {
        errorSlot.replaceChildren(element(doc, 'p', 'error', text));
    }

    function loadModels() {
        for (const { id } of connections) {
            if (modelsAsked.has(id))
                continue;
            modelsAsked.add(id);
            view.call('ai_models', { connectionId: id }).then(
                (list) => models.set(id, chatModels(list)),
                () => models.set(id, []))
                .then(draw);
        }
    }

    // A provider's label names the provider and its terms beside the name. "Other" names no
    // provider, so a connection named just that ("Other (OpenAI-compatible)" shortened) shows only
    // the part its name does not say: "Other" and "OpenAI-compatible", not "Other Other (…)".
    function presetLabel(connection) {
        const id = connectionPresetId(connection);
        if (id === null)
            return '';
        const label = presets.find((p) => p.id === id)?.label ?? id;
        const short = shortPresetLabel(label);
        if (id === CUSTOM_PRESET && short !== label && connection.name === short)
            return label.slice(short.length + 2, -1);
        return label;
    }

    function drawList() {
        if (connections.length === 0) {
            listSlot.replaceChildren();
            return;
        }
        listSlot.replaceChildren(element(doc, 'ul', 'list', ...connections.map((connection) => {
            const loaded = models.get(connection.id);
            const meta = presetLabel(connection) + (loaded ? ` · ${plural(loaded.length, 'model')}` : '');
            return element(doc, 'li', null,
                element(doc, 'strong', null, connection.name), ' ', element(doc, 'span', 'meta', meta),
                button(doc, 'Remove', 'small', () => {
                    if (!confirmDialog(removeQuestion(connection, settings)))
                        return;
                    view.call('delete_connection', { id: connection.id }).then(() => {
                        load();
                        // Removing a connection clears the model choices that use it.
                        view.changed('ai-settings');
                    }, () => {});
                }));
        })));
    }

    function presetButtonLabel(preset) {
        if (preset.id === 'gemini' && connections.length === 0)
            return 'Set up a free Gemini key';
        return `Add ${preset.label}`;
    }

    function openPanel(preset) {
        panelOpen = true;
        const add = aiAddPanel(doc, view, bridge, {
            preset,
            first: () => connections.length === 0,
            onClose: () => {
                panelOpen = false;
                drawAdd();
                presetButtons.get(preset.id)?.focus?.();
                load();
            },
            onAdded: (id, list) => {
                models.set(id, list);
                modelsAsked.add(id);
            },
        });
        addSlot.replaceChildren(add.panel);
        add.focus();
    }

    // The card draws again whenever its list reloads (after every change, and after a panel
    // closes): the button that has the focus keeps it in the new row.
    function drawAdd() {
        if (panelOpen)
            return;
        const focused = [...presetButtons].find(([, node]) => node === doc.activeElement)?.[0];
        presetButtons.clear();
        for (const preset of presets)
            presetButtons.set(preset.id, button(doc, presetButtonLabel(preset), null, () => openPanel(preset)));
        addSlot.replaceChildren(element(doc, 'div', 'row', ...presetButtons.values()));
        if (focused !== undefined)
            presetButtons.get(focused)?.focus?.();
    }

    // The test row and the spending section keep their elements across reloads, so a test's
    // result and a typed cap survive the reload that follows a change.
    const testResult = element(doc, 'span');
    const testButton = button(doc, 'Test connection', null, () => {
        const choice = settings?.strong ?? settings?.fast;
        if (!choice)
            return;
        testResult.replaceChildren();
        testButton.replaceChildren(doc.createTextNode('Testing…'));
        testButton.disabled = true;
        const done = () => {
            testButton.replaceChildren(doc.createTextNode('Test connection'));
            testButton.disabled = false;
        };
        view.call('ai_test', { connectionId: choice.connectionId, model: choice.model }).then((reply) => {
            done();
            testResult.replaceChildren(element(doc, 'span', 'ok', answerText(reply)));
            load();
        }, (text) => {
            done();
            testResult.replaceChildren(element(doc, 'span', 'error', text));
        });
    });
    const testRow = element(doc, 'div', 'row', testButton, testResult);

    const spendLine = element(doc, 'p', 'meta');
    const capInput = doc.createElement('input');
    capInput.type = 'text';
    capInput.inputMode = 'decimal';
    capInput.placeholder = 'no cap';
    const spendError = element(doc, 'div');
    const saveCap = button(doc, 'Save cap', null, () => {
        spendError.replaceChildren();
        const typed = capInput.value.trim();
        const capUsd = typed === '' ? null : Number(typed);
        if (capUsd !== null && (!Number.isFinite(capUsd) || capUsd < 0)) {
            spendError.replaceChildren(element(doc, 'p', 'error', BAD_CAP));
            return;
        }
        view.call('ai_set_cap', { capUsd }).then(() => {
            spendError.replaceChildren();
            load();
        }, (text) => spendError.replaceChildren(element(doc, 'p', 'error', text)));
    });
    const spending = element(doc, 'div', null,
        element(doc, 'h3', null, 'Spending this month'),
        spendLine,
        element(doc, 'div', 'row', labelledField(doc, 'field inline', 'Monthly cap ($)', capInput), saveCap),
        element(doc, 'p', 'hint', 'At the cap, jobs pause until the 1st or until you raise it. Models on this computer are never capped.'),
        spendError);
    let shownSettings = null;

    function chooseRole(role, connectionId, model) {
        roleErrors[role] = null;
        drawSettings();
        view.call('ai_set_role', { role, connectionId, model }).then(() => {
            roleErrors[role] = null;
            load();
            view.changed('ai-settings');
        }, (text) => {
            roleErrors[role] = text;
            drawSettings();
        });
    }

    function drawSettings() {
        if (connections.length === 0 || settings === null || typeof settings !== 'object') {
            settingsSlot.replaceChildren();
            return;
        }
        // The cap input starts with the cap each time the settings come, not at every redraw.
        if (shownSettings !== settings) {
            shownSettings = settings;
            spendLine.replaceChildren(doc.createTextNode(spendText(settings.spend)));
            const cap = settings.spend?.capUsd;
            capInput.value = typeof cap === 'number' ? String(cap) : '';
        }
        const roles = ROLES.map(([role, label]) => roleField(doc, {
            label,
            choice: settings[role] ?? null,
            connections,
            models,
            error: roleErrors[role],
            onChoose: (connectionId, model) => chooseRole(role, connectionId, model),
        }));
        const hasChoice = Boolean(settings.strong ?? settings.fast);
        settingsSlot.replaceChildren(element(doc, 'h3', null, 'Which model does what'), ...roles,
            ...(hasChoice ? [testRow] : []), spending);
    }

    function draw() {
        drawList();
        drawAdd();
        drawSettings();
    }

    draw();
    load();
    // A run that ended has spent on the AI: the month's spending reads again.
    view.whenChanged('run-finished', load);
    return element(doc, 'div', 'card', element(doc, 'h2', null, 'AI'),
        element(doc, 'p', 'meta', 'Welkinor uses the AI you choose, on your own account. A free Google Gemini key is '
            + 'enough to start; a model on this computer (Ollama, LM Studio) costs nothing at all.'),
        listSlot, addSlot, settingsSlot, errorSlot);
}
