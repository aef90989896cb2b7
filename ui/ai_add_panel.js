// The panel that adds one AI connection of a preset: its key or address, then a test question.

import { chatModels, pickModel } from './ai_models.js';
import { answerText, shortPresetLabel } from './ai_texts.js';
import { button, closeOnEscape, element, labelledField, submitOnEnter, webLink } from './elements.js';

const NO_CHAT_MODELS = 'The provider answered but listed no chat models.';
export const CUSTOM_PRESET = 'custom';

function keyPageHost(keyUrl) {
    try {
        return new URL(keyUrl).host;
    } catch {
        return keyUrl;
    }
}

// The add panel of one preset. `first()` tells at the press whether this is the first AI
// connection; `onClose` closes the panel and loads the card again. The API key goes nowhere but
// the ai_add_connection call.
export function aiAddPanel(doc, view, bridge, { preset, first, onClose, onAdded }) {
    const local = preset.local === true;
    const custom = preset.id === CUSTOM_PRESET;
    const needsKey = preset.needsKey === true;
    const name = shortPresetLabel(String(preset.label));

    const panel = element(doc, 'div', 'setup', element(doc, 'h3', null, preset.label));
    if (preset.id === 'gemini') {
        panel.append(element(doc, 'ol', 'steps',
            element(doc, 'li', null, 'Open ', webLink(doc, bridge, 'Google AI Studio', preset.keyUrl),
                ' and sign in with any Google account.'),
            element(doc, 'li', null, 'Press ', element(doc, 'strong', null, 'Create API key'),
                '. No card is needed for the free tier.'),
            element(doc, 'li', null, 'Copy the key and paste it below.')));
    } else if (typeof preset.keyUrl === 'string') {
        panel.append(element(doc, 'p', 'meta', 'Get a key at ',
            webLink(doc, bridge, keyPageHost(preset.keyUrl), preset.keyUrl), '.'));
    }
    if (local)
        panel.append(element(doc, 'p', 'meta', `Start ${name} first, with at least one model downloaded.`));

    let addressInput = null;
    if (local || custom) {
        addressInput = doc.createElement('input');
        addressInput.type = 'text';
        addressInput.value = preset.baseUrl ?? '';
        addressInput.placeholder = 'http://127.0.0.1:8080/v1';
        panel.append(labelledField(doc, 'field', 'Address', addressInput));
    }
    let keyInput = null;
    if (needsKey || custom) {
        keyInput = doc.createElement('input');
        keyInput.type = 'password';
        keyInput.value = '';
        keyInput.addEventListener('input', () => sync());
        panel.append(labelledField(doc, 'field', custom ? 'API key (if it needs one)' : 'API key', keyInput));
    }

    const actionSlot = element(doc, 'div');
    const errorSlot = element(doc, 'div');
    panel.append(actionSlot, errorSlot);

    let busy = false;
    // Once connected, the panel offers only Done: Enter no longer saves.
    let connected = false;
    const save = button(doc, 'Save and test', 'primary', () => saveAndTest());
    const cancel = button(doc, 'Cancel', null, () => onClose());
    const actions = element(doc, 'div', 'row', save, cancel);
    actionSlot.replaceChildren(actions);
    submitOnEnter(panel, save);
    closeOnEscape(panel, () => {
        if (!busy)
            onClose();
    });

    function sync() {
        save.replaceChildren(doc.createTextNode(busy ? 'Testing…' : 'Save and test'));
        save.disabled = busy || connected || (needsKey && keyInput.value.trim() === '');
        cancel.disabled = busy;
    }
    sync();

    function typedKey() {
        if (keyInput === null)
            return null;
        if (custom && keyInput.value.trim() === '')
            return null;
        return keyInput.value;
    }

    async function saveAndTest() {
        const address = addressInput === null ? '' : addressInput.value;
        const args = {
            preset: preset.id,
            name,
            baseUrl: address === (preset.baseUrl ?? '') ? '' : address,
            apiKey: typedKey(),
        };
        const isFirst = first();
        errorSlot.replaceChildren();
        busy = true;
        sync();
        let id = null;
        try {
            id = await view.call('ai_add_connection', args);
            const models = chatModels(await view.call('ai_models', { connectionId: id }));
            const model = pickModel(preset.id, models);
            if (model === null)
                throw NO_CHAT_MODELS;
            const reply = await view.call('ai_test', { connectionId: id, model });
            if (isFirst) {
                await view.call('ai_set_role', { role: 'fast', connectionId: id, model });
                await view.call('ai_set_role', { role: 'strong', connectionId: id, model });
                // The wizard's way on follows the model choice in the same update as this line.
                await view.changed('ai-settings');
            }
            onAdded(id, models);
            connected = true;
            actionSlot.replaceChildren(
                element(doc, 'p', 'ok', `Connected. ${answerText(reply)}`),
                element(doc, 'div', 'row', button(doc, 'Done', 'primary', () => onClose())));
        } catch (failure) {
            // A connection that never answered is no use in a picker: it goes again.
            if (id !== null)
                view.call('delete_connection', { id }).catch(() => {});
            errorSlot.replaceChildren(element(doc, 'p', 'error', typeof failure === 'string' ? failure : String(failure)));
        }
        busy = false;
        sync();
    }

    return { panel, focus: () => (keyInput ?? addressInput)?.focus?.() };
}
