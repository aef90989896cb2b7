// The bridge: the page's one way to the core. It picks its transport once, when the page loads.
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
