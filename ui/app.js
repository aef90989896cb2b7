// Welkinor's page script. It draws everything into #root and reaches the core only through the
// bridge below, which picks its transport once, when the page loads.
//
// Contract with the desktop shell (WebKitGTK, script message handler with reply):
//   calls   window.webkit.messageHandlers.welkinor.postMessage({cmd, args}) returns a promise.
//           `cmd` is the command name, `args` a plain object ({} for a command without
//           arguments). The shell resolves the promise with the command's reply as a value (not
//           as JSON text) or rejects it with the command's error text.
//   links   {cmd: "open_link", args: {url}} through the same handler is not a command: the shell
//           hands `url` to its link opener (http and https only) and replies null.
//   events  the shell calls window.__welkinorEvent(name, payload) with the event's name and its
//           payload as arguments, never as script source: webkit_web_view_call_async_javascript_function
//           with the body "window.__welkinorEvent(name, payload)" and the arguments
//           {name: string, payload: the JSON value}. The function exists once this script has
//           run; a call before that fails, and the shell may drop it (the views poll anyway).
//
// Contract with the test host (a plain HTTP server on loopback serving this folder):
//   calls   POST /__ipc with the JSON body {"cmd": name, "args": {...}}; the answer is
//           {"ok": true, "value": reply} or {"ok": false, "error": "text"}. "open_link" goes the
//           same way, so the host can record it.
//   events  GET /__events as server-sent events; each message's data is
//           {"name": event name, "payload": payload}.
//
// Every failure reaches the caller of invoke() as a rejection with a plain text, shown as it is.

export const MESSAGE_HANDLER = 'welkinor';
export const EVENT_FUNCTION = '__welkinorEvent';
export const OPEN_LINK = 'open_link';

// The page hands only web addresses to the desktop: anything else (file:, a script URL) could
// start a program instead of a browser.
export function isWebLink(address) {
    let url;
    try {
        url = new URL(address);
    } catch {
        return false;
    }
    return url.protocol === 'http:' || url.protocol === 'https:';
}

// WebKit rejects with an exception object whose message is the text the shell gave; fetch rejects
// with a TypeError. The page shows texts only.
function errorText(reason) {
    if (typeof reason === 'string')
        return reason;
    if (reason && typeof reason.message === 'string')
        return reason.message;
    return String(reason);
}

function webkitTransport(handler) {
    return {
        call(cmd, args) {
            // postMessage throws at once for arguments it cannot clone; that is a failed call too.
            return new Promise((resolve) => resolve(handler.postMessage({ cmd, args })));
        },
        listenToEvents() {
            // The shell calls the event function itself; nothing to open.
        },
    };
}

function httpTransport(win) {
    let eventSource = null;
    return {
        async call(cmd, args) {
            const response = await win.fetch('/__ipc', {
                method: 'POST',
                headers: { 'Content-Type': 'application/json' },
                body: JSON.stringify({ cmd, args }),
            });
            let envelope;
            try {
                envelope = await response.json();
            } catch {
                throw `The test host answered ${response.status} without a reply`;
            }
            if (envelope && envelope.ok === true)
                return envelope.value;
            if (envelope && envelope.ok === false && typeof envelope.error === 'string')
                throw envelope.error;
            throw `The test host answered ${response.status} without a reply`;
        },
        listenToEvents(deliver) {
            if (eventSource || typeof win.EventSource !== 'function')
                return;
            eventSource = new win.EventSource('/__events');
            eventSource.onmessage = (message) => {
                let event;
                try {
                    event = JSON.parse(message.data);
                } catch {
                    return;
                }
                if (event && typeof event.name === 'string')
                    deliver(event.name, event.payload);
            };
            // A lost event stream shows nothing: the views' timers bring the same news.
        },
    };
}

// The one way from the page to the core. `win` is the window object (a stand-in in tests).
export function createBridge(win) {
    const handler = win.webkit?.messageHandlers?.[MESSAGE_HANDLER];
    const transport = handler ? webkitTransport(handler) : httpTransport(win);
    const listeners = new Map();

    function deliver(name, payload) {
        for (const listener of [...(listeners.get(name) ?? [])]) {
            // One failing listener must not keep the event from the others.
            try {
                listener(payload);
            } catch (error) {
                win.console?.error?.(error);
            }
        }
    }
    win[EVENT_FUNCTION] = deliver;

    function invoke(cmd, args = {}) {
        return transport.call(cmd, args).catch((reason) => {
            throw errorText(reason);
        });
    }

    return {
        transport: handler ? 'webkit' : 'http',

        // Calls a command; resolves with its reply, rejects with its error text.
        invoke,

        // Calls `listener(payload)` for each event `name` until the returned function is called.
        listen(name, listener) {
            transport.listenToEvents(deliver);
            if (!listeners.has(name))
                listeners.set(name, new Set());
            listeners.get(name).add(listener);
            return () => listeners.get(name)?.delete(listener);
        },

        // Opens a web address in the person's browser; the page itself never leaves.
        openLink(address) {
            if (!isWebLink(address))
                return Promise.reject(`Only web links open outside Welkinor: ${address}`);
            return invoke(OPEN_LINK, { url: address });
        },
    };
}

// Formatters ------------------------------------------------------------------------------------
// Every card and the wizard show dates, money and labels through these, so the same value always
// reads the same. `options` ({locale, timeZone}) exists for tests; the page uses the web view's own.

function formatStoredTime(stored, fields, options) {
    if (stored === null || stored === undefined || stored === '')
        return '';
    const time = new Date(stored);
    // A text the core wrote in some other shape is still better shown than "Invalid Date".
    if (Number.isNaN(time.getTime()))
        return String(stored);
    return new Intl.DateTimeFormat(options.locale, { ...fields, timeZone: options.timeZone }).format(time);
}

const SHORT_DATE_TIME = { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' };

export function formatLongDateTime(stored, options = {}) {
    return formatStoredTime(stored, { weekday: 'short', ...SHORT_DATE_TIME }, options);
}

export function formatShortDateTime(stored, options = {}) {
    return formatStoredTime(stored, SHORT_DATE_TIME, options);
}

export function scheduleText(schedule) {
    switch (schedule?.type) {
    case 'every_hours':
        return schedule.n === 1
            ? `Every hour from ${schedule.from} to ${schedule.to}`
            : `Every ${schedule.n} hours from ${schedule.from} to ${schedule.to}`;
    case 'daily':
        return `Every day at ${schedule.at}`;
    case 'weekdays':
        return `Weekdays at ${schedule.at}`;
    default:
        return '';
    }
}

// In the order the trust choices are offered.
export const TRUST_LABELS = [
    ['ask', 'Ask me every time'],
    ['ask-new', 'Ask only for someone it has not written to before'],
    ['auto', 'Send without asking'],
];

const RUN_STATUS_LABELS = new Map([
    ['running', 'Running…'],
    ['ok', 'Done'],
    ['failed', 'Failed'],
    ['paused', 'Paused'],
    ['skipped', 'Skipped'],
]);

const TRUST_LABEL_OF = new Map(TRUST_LABELS);

// A value the page has no label for is shown as it came rather than hidden.
export function trustLabel(trust) {
    return TRUST_LABEL_OF.get(trust) ?? String(trust);
}

export function runStatusLabel(status) {
    return RUN_STATUS_LABELS.get(status) ?? String(status);
}

// Cheap model calls cost fractions of a cent: two decimals would show them as free.
export function formatUsd(amount) {
    if (typeof amount !== 'number' || !Number.isFinite(amount))
        return 'unknown';
    if (amount > 0 && amount < 0.01)
        return `$${amount.toFixed(4)}`;
    return `$${amount.toFixed(2)}`;
}

export function plural(count, noun) {
    return `${count} ${noun}${count === 1 ? '' : 's'}`;
}

// Views -----------------------------------------------------------------------------------------
// A view is what one page state shows (the wizard or the main page). It owns every timer and
// event listening its cards start, and drops replies that arrive after it left the page, so a
// view that is gone neither polls nor draws.

export function systemClock() {
    return {
        setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
        clearTimeout: (id) => globalThis.clearTimeout(id),
    };
}

export function createView(bridge, clock) {
    let open = true;
    const pending = new Set();
    const stops = new Set();

    function startTimer(ms, callback) {
        const id = clock.setTimeout(() => {
            pending.delete(id);
            if (open)
                callback();
        }, ms);
        pending.add(id);
        return id;
    }

    function stopTimer(id) {
        if (pending.delete(id))
            clock.clearTimeout(id);
    }

    return {
        get open() {
            return open;
        },

        // Calls a command; the reply is delivered only while the view is still shown.
        call(cmd, args = {}) {
            return new Promise((resolve, reject) => {
                bridge.invoke(cmd, args).then(
                    (value) => open && resolve(value),
                    (error) => open && reject(error));
            });
        },

        // Runs `callback` once after `ms`; returns a function that cancels it.
        after(ms, callback) {
            if (!open)
                return () => {};
            const id = startTimer(ms, callback);
            return () => stopTimer(id);
        },

        // Runs `tick` every `interval` ms (a number, or a function giving the next wait), the next
        // wait starting when the previous tick's promise has settled, so a slow core never has
        // two reads of the same thing in flight. Returns a function that stops it.
        every(interval, tick) {
            let stopped = false;
            let id = null;
            const schedule = () => {
                if (stopped || !open)
                    return;
                id = startTimer(typeof interval === 'function' ? interval() : interval, () => {
                    id = null;
                    Promise.resolve().then(tick).then(schedule, schedule);
                });
            };
            schedule();
            return () => {
                stopped = true;
                if (id !== null)
                    stopTimer(id);
            };
        },

        // Listens to an application event until the view leaves. A failure to listen shows
        // nothing: the timers bring the same news.
        listen(name, listener) {
            if (!open)
                return;
            try {
                stops.add(bridge.listen(name, (payload) => open && listener(payload)));
            } catch {
                // nothing to show
            }
        },

        close() {
            open = false;
            for (const id of pending)
                clock.clearTimeout(id);
            pending.clear();
            for (const stop of stops)
                stop();
            stops.clear();
        },
    };
}

// Elements --------------------------------------------------------------------------------------

// Builds an element from text only: outside text must never be read as markup. Children that are
// not nodes (texts, numbers, a missing value) become text nodes.
function element(doc, tag, className, ...children) {
    const node = doc.createElement(tag);
    if (className)
        node.className = className;
    for (const child of children)
        node.append(typeof child === 'object' && child !== null ? child : doc.createTextNode(String(child)));
    return node;
}

function button(doc, label, className, onClick) {
    const node = element(doc, 'button', className, label);
    node.type = 'button';
    node.addEventListener('click', onClick);
    return node;
}

// Every outside link is an anchor to "#" whose click hands the address to the desktop, so the
// web view itself never navigates away.
export function webLink(doc, bridge, text, address) {
    const link = element(doc, 'a', null, text);
    link.href = '#';
    link.addEventListener('click', (event) => {
        event.preventDefault();
        // A link that cannot be opened has nowhere better to say so than the browser that failed.
        bridge.openLink(address).catch(() => {});
    });
    return link;
}

// The typed confirmation of a destructive step: the action button is enabled only while the input
// is exactly `word`; Cancel closes the panel (the caller's `onCancel`) and empties the input.
// `onConfirm(typed)` gets the input as it is. Call `focus()` once the panel is in the page.
function typedConfirmation(doc, { text, word, actionLabel, onConfirm, onCancel }) {
    const input = doc.createElement('input');
    input.type = 'text';
    input.value = '';
    const action = button(doc, actionLabel, 'danger', () => {
        if (input.value === word)
            onConfirm(input.value);
    });
    const sync = () => {
        action.disabled = input.value !== word;
    };
    input.addEventListener('input', sync);
    sync();
    const clear = () => {
        input.value = '';
        sync();
    };
    const cancel = button(doc, 'Cancel', null, () => {
        clear();
        onCancel();
    });
    return {
        panel: element(doc, 'div', 'confirm', element(doc, 'p', null, ...text), element(doc, 'div', 'row', input, action, cancel)),
        focus: () => input.focus?.(),
        clear,
    };
}

// Cards -----------------------------------------------------------------------------------------

// Shown only while a newer version is known: from update_status when the page is drawn, or from
// the "update-available" event while it is shown.
function updateCard(doc, view) {
    const slot = element(doc, 'div');
    let info = null;
    let error = null;

    function draw() {
        if (info === null) {
            slot.replaceChildren();
            return;
        }
        const download = button(doc, `Download ${info.version}`, 'primary', () => {
            error = null;
            draw();
            view.call('update_open').catch((text) => {
                error = text;
                draw();
            });
        });
        const card = element(doc, 'div', 'card update',
            element(doc, 'p', null,
                element(doc, 'strong', null, `Welkinor ${info.version} is out.`),
                ` You have ${info.current}. Download it and install it over this one: your jobs, settings and keys stay.`),
            element(doc, 'div', 'row', download));
        if (error !== null)
            card.append(element(doc, 'p', 'error', error));
        slot.replaceChildren(card);
    }

    const show = (update) => {
        if (update === null || typeof update !== 'object')
            return;
        info = update;
        draw();
    };
    view.listen('update-available', show);
    view.call('update_status').then(show, () => {});
    return slot;
}

const DELETE_WORD = 'DELETE';

function deletedNote(reply) {
    const left = Array.isArray(reply?.keychainLeft) ? reply.keychainLeft : [];
    if (left.length === 0)
        return 'Everything is deleted. Welkinor is back to a fresh start.';
    return `Your data is deleted, but ${left.length} saved password(s) could not be removed from your keychain. `
        + `Remove these entries in your keychain manager: ${left.join(', ')}.`;
}

// "Your data": where the data lives, export, and delete everything behind a typed confirmation.
// The card is built from fixed slots so a reply redraws only its own part and never takes the
// focus from the confirmation input.
function dataCard(doc, view) {
    const statusSlot = element(doc, 'div');
    const rowSlot = element(doc, 'div', 'row');
    const confirmSlot = element(doc, 'div');
    const noteSlot = element(doc, 'div');
    const errorSlot = element(doc, 'div');

    const showNote = (text) => noteSlot.replaceChildren(element(doc, 'p', 'meta', text));
    const showError = (text) => errorSlot.replaceChildren(element(doc, 'p', 'error', text));
    const clearError = () => errorSlot.replaceChildren();

    function drawStatus(status) {
        const lines = [];
        if (status.startupError != null)
            lines.push(element(doc, 'p', 'error banner', status.startupError));
        lines.push(element(doc, 'p', 'meta',
            'Everything Welkinor knows is in one file on this computer: ',
            element(doc, 'code', null, status.dbPath)));
        if (status.keychain?.ok === true)
            lines.push(element(doc, 'p', 'ok', 'Passwords and keys are kept in your computer\'s keychain, never in that file.'));
        else
            lines.push(element(doc, 'p', 'warn', status.keychain?.message ?? ''));
        statusSlot.replaceChildren(...lines);
    }

    function readStatus() {
        view.call('data_status').then(drawStatus, showError);
    }

    const exportButton = button(doc, 'Export my data', null, () => {
        clearError();
        view.call('export_data').then((path) => showNote(`Saved to ${path}`), showError);
    });
    const openConfirmation = button(doc, 'Delete everything', 'danger', () => setConfirmationOpen(true));

    const confirmation = typedConfirmation(doc, {
        text: [
            'This deletes every job, run, approval and connection, and removes Welkinor\'s passwords from your keychain. '
                + 'It cannot be undone. Type ',
            element(doc, 'strong', null, DELETE_WORD),
            ' to confirm.',
        ],
        word: DELETE_WORD,
        actionLabel: 'Delete everything',
        onCancel: () => setConfirmationOpen(false),
        onConfirm: (typed) => {
            clearError();
            view.call('delete_everything', { confirm: typed }).then((reply) => {
                confirmation.clear();
                setConfirmationOpen(false);
                showNote(deletedNote(reply));
                readStatus();
            }, showError);
        },
    });

    function setConfirmationOpen(open) {
        rowSlot.replaceChildren(exportButton, ...(open ? [] : [openConfirmation]));
        confirmSlot.replaceChildren(...(open ? [confirmation.panel] : []));
        if (open)
            confirmation.focus();
    }

    setConfirmationOpen(false);
    readStatus();
    return element(doc, 'div', 'card', element(doc, 'h2', null, 'Your data'),
        statusSlot, rowSlot, confirmSlot, noteSlot, errorSlot);
}

// "AI" ------------------------------------------------------------------------------------------

// Providers list embedding, speech and image models next to chat models; none of those can answer
// a job's question, so no picker offers them.
const NOT_CHAT_MODEL_WORDS = ['embed', 'tts', 'image', 'audio', 'whisper', 'dall-e', 'moderation', 'veo', 'imagen',
    'transcribe', 'realtime', 'search', 'computer-use', 'robotics'];

export function chatModels(list) {
    if (!Array.isArray(list))
        return [];
    return list.filter((id) => typeof id === 'string'
        && !NOT_CHAT_MODEL_WORDS.some((word) => id.toLowerCase().includes(word)));
}

const GEMINI_FLASH = /^gemini-(\d+)(?:\.(\d+))?-flash$/;

// The model a new connection starts with. Gemini's free tier is generous only for its flash
// models, so the newest flash model beats whatever the provider lists first.
export function pickModel(presetId, models) {
    if (presetId === 'gemini') {
        let best = null;
        for (const id of models) {
            const match = GEMINI_FLASH.exec(id);
            if (!match)
                continue;
            const version = [Number(match[1]), Number(match[2] ?? 0)];
            if (best === null || version[0] > best.version[0] || (version[0] === best.version[0] && version[1] > best.version[1]))
                best = { id, version };
        }
        if (best !== null)
            return best.id;
    }
    return models.length > 0 ? models[0] : null;
}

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
    let text = `${formatUsd(month.knownUsd)} across ${plural(month.calls ?? 0, 'AI call')} (${tokens.toLocaleString(locale)} tokens)`;
    if (typeof spend?.capUsd === 'number')
        text += ` · cap $${spend.capUsd.toFixed(2)}`;
    text += '.';
    const unpriced = month.unknownPriceCalls ?? 0;
    if (unpriced === 1)
        text += ' 1 call used a model whose price Welkinor does not know, so it is not in this total.';
    else if (unpriced > 1)
        text += ` ${unpriced} calls used a model whose price Welkinor does not know, so they are not in this total.`;
    return text;
}

const NO_CHAT_MODELS = 'The provider answered but listed no chat models.';
const BAD_CAP = 'Enter an amount in dollars, or leave it empty for no cap.';
const CUSTOM_PRESET = 'custom';

// The preset a connection was made with, from its stored configuration.
function connectionPresetId(connection) {
    try {
        const config = JSON.parse(connection.configJson);
        return typeof config?.preset === 'string' ? config.preset : null;
    } catch {
        return null;
    }
}

function keyPageHost(keyUrl) {
    try {
        return new URL(keyUrl).host;
    } catch {
        return keyUrl;
    }
}

function labelledField(doc, className, label, control) {
    return element(doc, 'label', className, label, control);
}

// The add panel of one preset. `first()` tells at the press whether this is the first AI
// connection; `onClose` closes the panel and loads the card again. The API key goes nowhere but
// the ai_add_connection call.
function aiAddPanel(doc, view, bridge, { preset, first, onClose, onAdded }) {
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
    const save = button(doc, 'Save and test', 'primary', () => saveAndTest());
    const cancel = button(doc, 'Cancel', null, () => onClose());
    const actions = element(doc, 'div', 'row', save, cancel);
    actionSlot.replaceChildren(actions);

    function sync() {
        save.replaceChildren(doc.createTextNode(busy ? 'Testing…' : 'Save and test'));
        save.disabled = busy || (needsKey && keyInput.value.trim() === '');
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
            }
            onAdded(id, models);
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

    return { panel, focus: () => keyInput?.focus?.() };
}

// One role's select: its value is "{connectionId}:{model}".
function roleField(doc, { label, choice, connections, models, error, onChoose }) {
    const select = doc.createElement('select');
    const option = (value, text) => {
        const node = element(doc, 'option', null, text);
        node.value = value;
        return node;
    };
    const current = choice ? `${choice.connectionId}:${choice.model}` : '';
    if (!choice)
        select.append(option('', 'Choose a model…'));
    else if (!(models.get(choice.connectionId) ?? []).includes(choice.model))
        select.append(option(current, choice.model));
    for (const connection of connections) {
        const group = doc.createElement('optgroup');
        group.label = connection.name;
        for (const model of models.get(connection.id) ?? [])
            group.append(option(`${connection.id}:${model}`, model));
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

// "AI": connections, adding one per preset, the model of each role, a test and the monthly cap.
// Drawn from fixed slots, so a reload never rebuilds an open add panel (and its typed key) or the
// cap input.
function aiCard(doc, view, bridge, presets) {
    let connections = [];
    let settings = null;
    const models = new Map();
    const modelsAsked = new Set();
    let panelOpen = false;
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

    function presetLabel(connection) {
        const id = connectionPresetId(connection);
        if (id === null)
            return '';
        return presets.find((p) => p.id === id)?.label ?? id;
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
                    view.call('delete_connection', { id: connection.id }).then(load, () => {});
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

    function drawAdd() {
        if (panelOpen)
            return;
        addSlot.replaceChildren(element(doc, 'div', 'row',
            ...presets.map((preset) => button(doc, presetButtonLabel(preset), null, () => openPanel(preset)))));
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
    return element(doc, 'div', 'card', element(doc, 'h2', null, 'AI'),
        element(doc, 'p', 'meta', 'Welkinor uses the AI you choose, on your own account. A free Google Gemini key is '
            + 'enough to start; a model on this computer (Ollama, LM Studio) costs nothing at all.'),
        listSlot, addSlot, settingsSlot, errorSlot);
}

// "Your mail" -----------------------------------------------------------------------------------

// The sentence a mailbox test's report reads as.
export function mailReportText(report) {
    const count = typeof report?.inboxMessages === 'number' ? report.inboxMessages : 0;
    const sent = typeof report?.sentFolder === 'string'
        ? `, sent mail goes to "${report.sentFolder}".`
        : ', no Sent folder found (Welkinor will make one).';
    const move = report?.canMove === false ? ' This server cannot move mail, so tidying is off.' : '';
    return `Signed in. ${plural(count, 'message')} in the inbox${sent}${move}`;
}

const MAIL_SECURITY_CHOICES = [['tls', 'TLS'], ['starttls', 'STARTTLS'], ['plain', 'None (this computer only)']];
const OTHER_MAIL_PRESET = 'other';
const MICROSOFT_SIGN_IN = 'microsoft';

// The browser's own confirmation dialog; without one nothing destructive happens.
function confirmDialog(text) {
    return typeof globalThis.confirm === 'function' && globalThis.confirm(text) === true;
}

function textInput(doc, type, placeholder = '') {
    const input = doc.createElement('input');
    input.type = type;
    input.value = '';
    input.placeholder = placeholder;
    return input;
}

// One server block of the "other" preset: host, port and security.
function mailServerBlock(doc, label, placeholder, port) {
    const host = textInput(doc, 'text', placeholder);
    const portInput = textInput(doc, 'number');
    portInput.className = 'port';
    portInput.value = String(port);
    const security = doc.createElement('select');
    for (const [value, text] of MAIL_SECURITY_CHOICES) {
        const option = element(doc, 'option', null, text);
        option.value = value;
        security.append(option);
    }
    security.value = 'tls';
    return {
        field: labelledField(doc, 'field', label, element(doc, 'div', 'row', host, portInput, security)),
        value: () => ({ host: host.value, port: Number(portInput.value), security: security.value }),
    };
}

// The add form: the choice of preset, then that preset's panel. The inputs live as long as the
// form, so Back and another choice keep what was typed. The password goes nowhere but mail_add.
function mailAddForm(doc, view, bridge, { presets, onCancel, onDone }) {
    const slot = element(doc, 'div');
    const email = textInput(doc, 'email');
    const password = textInput(doc, 'password');
    const name = textInput(doc, 'text');
    const username = textInput(doc, 'text');
    const microsoftName = textInput(doc, 'text');
    const imap = mailServerBlock(doc, 'Incoming (IMAP)', 'imap.example.com', 993);
    const smtp = mailServerBlock(doc, 'Outgoing (SMTP)', 'smtp.example.com', 465);
    const optional = (input) => (input.value.trim() === '' ? null : input.value);
    // The shown panel's button follows what is typed.
    let syncShown = () => {};
    email.addEventListener('input', () => syncShown());
    password.addEventListener('input', () => syncShown());

    function showChoice() {
        const choices = presets.map((preset) => {
            const choose = button(doc, preset.name, null, () => showPreset(preset));
            choose.disabled = preset.available !== true;
            if (typeof preset.note === 'string')
                choose.title = preset.note;
            return choose;
        });
        const notes = presets.filter((p) => p.available !== true && typeof p.note === 'string')
            .map((p) => element(doc, 'p', 'meta', `${p.name}: ${p.note}`));
        slot.replaceChildren(element(doc, 'div', 'setup',
            element(doc, 'p', null, 'Which mail do you use?'),
            element(doc, 'div', 'row', ...choices, button(doc, 'Cancel', 'link', () => onCancel())),
            ...notes));
    }

    function showConnected(who, reply) {
        slot.replaceChildren(element(doc, 'div', 'setup',
            element(doc, 'p', 'ok', `${who} is connected. ${mailReportText(reply?.report)}`),
            element(doc, 'div', 'row', button(doc, 'Done', 'primary', () => onDone()))));
    }

    function showPreset(preset) {
        const microsoft = preset.signIn === MICROSOFT_SIGN_IN;
        const other = preset.id === OTHER_MAIL_PRESET;
        const panel = element(doc, 'div', 'setup', element(doc, 'h3', null, preset.name));
        if (Array.isArray(preset.steps))
            panel.append(element(doc, 'ol', 'steps', ...preset.steps.map((step) => element(doc, 'li', null, step))));
        if (typeof preset.helpUrl === 'string') {
            const label = microsoft ? "Microsoft's help page for these settings" : `${preset.name}'s own help page`;
            panel.append(element(doc, 'p', 'meta', webLink(doc, bridge, label, preset.helpUrl)));
        }
        const errorSlot = element(doc, 'div');
        let busy = false;
        const idleLabel = microsoft ? 'Sign in with Microsoft' : 'Connect';
        const busyLabel = microsoft ? 'Waiting for you in your browser…' : 'Signing in…';
        const action = button(doc, idleLabel, 'primary', () => submit());
        const back = button(doc, 'Back', null, () => showChoice());

        function sync() {
            action.replaceChildren(doc.createTextNode(busy ? busyLabel : idleLabel));
            action.disabled = busy || (!microsoft && (email.value.trim() === '' || password.value.trim() === ''));
            back.disabled = busy;
        }

        function mailbox() {
            return {
                preset: preset.id,
                email: email.value,
                password: password.value,
                displayName: optional(name),
                username: other ? optional(username) : null,
                imap: other ? imap.value() : null,
                smtp: other ? smtp.value() : null,
            };
        }

        async function submit() {
            errorSlot.replaceChildren();
            busy = true;
            sync();
            try {
                if (microsoft) {
                    const reply = await view.call('mail_add_microsoft', { displayName: optional(microsoftName) });
                    showConnected('Your mailbox', reply);
                } else {
                    const reply = await view.call('mail_add', { mailbox: mailbox() });
                    password.value = '';
                    showConnected(email.value.trim(), reply);
                }
            } catch (failure) {
                errorSlot.replaceChildren(element(doc, 'p', 'error', String(failure)));
            }
            busy = false;
            sync();
        }

        if (microsoft) {
            panel.append(labelledField(doc, 'field', "Your name on outgoing mail (optional; Microsoft's is used otherwise)", microsoftName),
                element(doc, 'div', 'row', action, back),
                element(doc, 'p', 'meta', "Your browser opens Microsoft's sign-in page. Welkinor gets permission to read and "
                    + 'send your mail, never your password, and you can withdraw it at any time in your Microsoft account.'));
        } else {
            panel.append(labelledField(doc, 'field', 'Your email address', email),
                labelledField(doc, 'field', 'App password', password),
                labelledField(doc, 'field', 'Your name on outgoing mail (optional)', name));
            if (other)
                panel.append(labelledField(doc, 'field', 'Sign-in name, if not your address', username), imap.field, smtp.field);
            panel.append(element(doc, 'div', 'row', action, back),
                element(doc, 'p', 'meta', 'Welkinor signs in to check, then saves. It sends nothing and changes nothing.'));
        }
        panel.append(errorSlot);
        syncShown = sync;
        sync();
        slot.replaceChildren(panel);
        if (!microsoft)
            email.focus?.();
    }

    showChoice();
    return slot;
}

function mailCard(doc, view, bridge, presets) {
    let mailboxes = [];
    let formOpen = false;
    // Per mailbox id: the last test's text; kept across reloads of the list.
    const statuses = new Map();

    const listSlot = element(doc, 'div');
    const addSlot = element(doc, 'div');
    const errorSlot = element(doc, 'div');
    const showError = (text) => errorSlot.replaceChildren(element(doc, 'p', 'error', text));

    function load() {
        view.call('mail_list').then((list) => {
            mailboxes = Array.isArray(list) ? list : [];
            drawList();
        }, showError);
    }

    function test(mailbox) {
        statuses.set(mailbox.id, 'Checking…');
        drawList();
        view.call('mail_test', { id: mailbox.id }).then(
            (report) => statuses.set(mailbox.id, mailReportText(report)),
            (text) => statuses.set(mailbox.id, text))
            .then(drawList);
    }

    function remove(mailbox) {
        if (!confirmDialog(`Disconnect ${mailbox.email}? Welkinor forgets its app password. Your mail itself is not touched.`))
            return;
        view.call('delete_connection', { id: mailbox.id }).then(load, showError);
    }

    function drawList() {
        listSlot.replaceChildren(...mailboxes.map((mailbox) => {
            const status = statuses.get(mailbox.id);
            return element(doc, 'div', 'row',
                element(doc, 'strong', null, mailbox.email),
                element(doc, 'span', 'meta', mailbox.imapHost),
                button(doc, 'Test', null, () => test(mailbox)),
                button(doc, 'Remove', 'link', () => remove(mailbox)),
                ...(status === undefined ? [] : [element(doc, 'span', 'meta', status)]));
        }));
    }

    function drawAdd() {
        if (formOpen) {
            addSlot.replaceChildren(mailAddForm(doc, view, bridge, {
                presets,
                onCancel: () => {
                    formOpen = false;
                    drawAdd();
                },
                onDone: () => {
                    formOpen = false;
                    drawAdd();
                    load();
                },
            }));
            return;
        }
        addSlot.replaceChildren(element(doc, 'div', 'row', button(doc, 'Add a mailbox', null, () => {
            formOpen = true;
            drawAdd();
        })));
    }

    load();
    drawAdd();
    return element(doc, 'div', 'card', element(doc, 'h2', null, 'Your mail'),
        element(doc, 'p', 'meta', 'Welkinor reads your inbox without marking anything read, and sends only what you '
            + 'approve. It signs in with an app password (a separate password just for Welkinor that you can cancel at '
            + 'any time without changing your real one), or for Outlook with Sign in with Microsoft.'),
        listSlot, addSlot, errorSlot);
}

// Like the AI card, the mail card appears only with a core that knows mail_presets; any other
// failure of the preset list leaves the choice empty, without a message.
function mailCardSlot(doc, view, bridge) {
    const slot = element(doc, 'div');
    view.call('mail_presets').then(
        (presets) => slot.replaceChildren(mailCard(doc, view, bridge, Array.isArray(presets) ? presets : [])),
        (text) => {
            if (text !== 'Command mail_presets not found')
                slot.replaceChildren(mailCard(doc, view, bridge, []));
        });
    return slot;
}

// The AI card appears only with a core that has the AI commands: one that does not know
// ai_presets gets no card and no error.
function aiCardSlot(doc, view, bridge) {
    const slot = element(doc, 'div');
    view.call('ai_presets').then(
        (presets) => slot.replaceChildren(aiCard(doc, view, bridge, Array.isArray(presets) ? presets : [])),
        (text) => {
            if (text !== 'Command ai_presets not found')
                slot.replaceChildren(aiCard(doc, view, bridge, []));
        });
    return slot;
}

// Page ------------------------------------------------------------------------------------------

function coreLine(doc, core) {
    if ('error' in core)
        return element(doc, 'p', 'error', `The core did not answer: ${core.error}`);
    return element(doc, 'p', 'meta',
        `Core ${core.info?.version} running. Data folder: `,
        element(doc, 'code', null, String(core.info?.dataDir)));
}

// Replaces what the page shows; the view that leaves stops its timers and its listening.
function replaceView(page, draw) {
    page.view?.close();
    page.view = createView(page.bridge, page.clock);
    page.root.replaceChildren(draw(page.view));
}

function drawMainPage(page, view) {
    const { doc } = page;
    const shell = element(doc, 'div', 'shell');

    shell.append(
        element(doc, 'h1', null, 'Welkinor'),
        element(doc, 'p', 'lead', 'Your AI coworkers, on your own computer.'),
        updateCard(doc, view));

    // The line appears once core_info has answered; until then it takes no space. It was asked
    // once at start-up, so a redrawn main page shows the same answer.
    const coreSlot = element(doc, 'div');
    shell.append(coreSlot);
    page.coreInfo.then((core) => view.open && coreSlot.replaceChildren(coreLine(doc, core)));

    shell.append(mailCardSlot(doc, view, page.bridge), aiCardSlot(doc, view, page.bridge), dataCard(doc, view));

    const runSetupAgain = button(doc, 'Run setup again', 'link', () => {
        // A failure leaves the main page as it is, without a message.
        view.call('wizard_set_done', { done: false }).then(() => showWizard(page), () => {});
    });
    shell.append(element(doc, 'p', 'hint',
        'Closing this window keeps Welkinor running in the tray. Quit from the tray menu.',
        ' ', runSetupAgain));
    return shell;
}

function showMainPage(page) {
    replaceView(page, (view) => drawMainPage(page, view));
}

// The setup wizard is not part of this version of the page; the main page stands in for it, so
// the start-up decision and "Run setup again" already follow their final paths.
function showWizard(page) {
    showMainPage(page);
}

// Start-up: nothing is drawn until wizard_done has answered, so the page never shows the main
// page first and then switches. core_info goes out at the same moment: it is also the sign of
// life a smoke run waits for. `clock` is the page's timer source (a stand-in in tests).
export function startPage(doc, bridge, clock = systemClock()) {
    const coreInfo = bridge.invoke('core_info').then((info) => ({ info }), (error) => ({ error }));
    const wizardDone = bridge.invoke('wizard_done');
    const page = { doc, bridge, clock, root: doc.getElementById('root'), coreInfo, view: null };
    return wizardDone.then(
        (done) => (done === false ? showWizard(page) : showMainPage(page)),
        () => showMainPage(page));
}

if (typeof document !== 'undefined' && typeof window !== 'undefined')
    startPage(document, createBridge(window));
