// A view is what one page state shows (the wizard or the main page). It owns every timer and
// event listening its cards start, and drops replies that arrive after it left the page, so a
// view that is gone neither polls nor draws.

// How long a view waits for the next frame before it goes on without one: a window that is not
// shown (minimized, on another workspace) may draw no frame at all.
export const PAINT_WAIT_MS = 250;

export function systemClock() {
    return {
        setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
        clearTimeout: (id) => globalThis.clearTimeout(id),
        // Runs `callback` once the next frame has been painted: a frame callback runs just
        // before the paint, a zero timeout set there runs just after it.
        afterPaint(callback) {
            let done = false;
            const once = () => {
                if (!done) {
                    done = true;
                    callback();
                }
            };
            if (typeof globalThis.requestAnimationFrame === 'function')
                globalThis.requestAnimationFrame(() => globalThis.setTimeout(once, 0));
            globalThis.setTimeout(once, PAINT_WAIT_MS);
        },
    };
}

// `changes` holds, per kind of change, the listeners of every view of one page (a view and the
// views inside it share it).
export function createView(bridge, clock, changes = new Map()) {
    let open = true;
    const pending = new Set();
    const stops = new Set();
    const children = new Set();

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

        // Tells the cards of this page that `what` changed through an action of another card
        // ("run-finished": a job's run ended; "ai-settings": a model choice was made or cleared;
        // "data-deleted": "Delete everything" wiped the stored data): each card that shows it
        // reads again at once, rather than on its next timer. Resolves once the work each
        // listener returned has ended, failed or not, so the caller can show its own result
        // together with theirs.
        changed(what) {
            if (!open)
                return Promise.resolve();
            const done = [...(changes.get(what) ?? [])].map((listener) => Promise.resolve(listener()).catch(() => {}));
            return Promise.all(done).then(() => {});
        },

        // Runs `listener` whenever another card reports `what` as changed, until the view leaves.
        whenChanged(what, listener) {
            if (!open)
                return;
            const entry = () => open && listener();
            if (!changes.has(what))
                changes.set(what, new Set());
            changes.get(what).add(entry);
            stops.add(() => changes.get(what).delete(entry));
        },

        // Runs `callback` once what is drawn now has been painted: slow reads go out after the
        // first paint so they never hold it up (draw, then fill in).
        afterPaint(callback) {
            if (open)
                clock.afterPaint(() => open && callback());
        },

        // A view inside this one (one step of a flow): closed on its own, or with this one.
        child() {
            const inner = createView(bridge, clock, changes);
            const closeInner = inner.close;
            inner.close = () => {
                children.delete(inner);
                closeInner();
            };
            if (open)
                children.add(inner);
            else
                inner.close();
            return inner;
        },

        close() {
            open = false;
            for (const inner of [...children])
                inner.close();
            for (const id of pending)
                clock.clearTimeout(id);
            pending.clear();
            for (const stop of stops)
                stop();
            stops.clear();
        },
    };
}
