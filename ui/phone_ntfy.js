// The phone card's ntfy panel: a topic on an ntfy server, with a test push and Remove once it is
// set up, and the form with a suggested random topic while it is not.

import { button, element, labelledField, submitOnEnter, textInput, webLink } from './elements.js';

// The public ntfy service: the server field starts with it, and the install line links to it.
export const NTFY_PUBLIC_SERVER = 'https://ntfy.sh';
const NTFY_PUBLIC_HOST = new URL(NTFY_PUBLIC_SERVER).host;

export function ntfySection(ctx) {
    const { doc, view, bridge } = ctx;
    const node = element(doc, 'div', 'setup');
    // The form while ntfy is not set up; made anew each time the panel comes into that state, and
    // kept while it stays there, so a reply that redraws the panel keeps what was typed.
    let form = null;
    let sent = false;
    let testing = false;
    // The ntfy half of the last status, drawn again when a test push starts or ends.
    let last = null;

    function makeForm() {
        const topic = textInput(doc, 'text');
        const server = textInput(doc, 'text');
        server.value = NTFY_PUBLIC_SERVER;
        const save = button(doc, 'Save', null, () => ctx.act('ntfy_setup', { server: server.value, topic: topic.value }));
        const nodes = [
            element(doc, 'p', 'meta', 'Install the ntfy app (', webLink(doc, bridge, NTFY_PUBLIC_HOST, NTFY_PUBLIC_SERVER),
                '), subscribe to the topic below, then save. Anyone who knows the topic can read the pushes, so keep the '
                + 'random one. Pushes say what is waiting, never the text itself.'),
            labelledField(doc, 'field', 'Topic', topic),
            labelledField(doc, 'field', 'Server', server),
            element(doc, 'div', 'row', save),
        ];
        const frame = element(doc, 'div', null, ...nodes);
        submitOnEnter(frame, save);
        // What was typed meanwhile wins over the suggestion.
        view.call('ntfy_suggest_topic').then((suggested) => {
            if (topic.value === '')
                topic.value = String(suggested);
        }, ctx.showError);
        return frame;
    }

    // The core may keep the topic to itself: anyone who knows it reads the pushes.
    function topicLine(ntfy) {
        const server = ntfy.server ?? '';
        if (typeof ntfy.topic !== 'string')
            return element(doc, 'p', 'meta', `Topic kept in your keychain, on ${server}`);
        return element(doc, 'p', 'meta', 'Topic ', element(doc, 'code', null, ntfy.topic), ' on ', server);
    }

    async function sendTest() {
        sent = false;
        testing = true;
        draw(last);
        const outcome = await ctx.act('ntfy_test');
        testing = false;
        sent = outcome.ok;
        draw(last);
    }

    function draw(ntfy) {
        const title = element(doc, 'h3', null, 'ntfy ');
        if (ntfy?.configured !== true) {
            form ??= makeForm();
            sent = false;
            node.replaceChildren(title, form);
            return;
        }
        form = null;
        title.append(element(doc, 'span', 'ok', '· on'));
        const test = button(doc, 'Send a test push', null, sendTest);
        test.disabled = testing;
        node.replaceChildren(title,
            topicLine(ntfy),
            element(doc, 'div', 'row', test,
                ...(sent ? [element(doc, 'span', 'ok', 'Sent. It should be on your phone now.')] : []),
                button(doc, 'Remove ntfy', 'link', () => {
                    sent = false;
                    return ctx.act('ntfy_disconnect');
                })));
    }

    return {
        node,
        show(status) {
            last = status?.ntfy ?? null;
            draw(last);
        },
    };
}
