// Element helpers. Every card builds its elements through these, from text only: outside text
// must never be read as markup.

// Children that are not nodes (texts, numbers, a missing value) become text nodes.
export function element(doc, tag, className, ...children) {
    const node = doc.createElement(tag);
    if (className)
        node.className = className;
    for (const child of children)
        node.append(typeof child === 'object' && child !== null ? child : doc.createTextNode(String(child)));
    return node;
}

export function button(doc, label, className, onClick) {
    const node = element(doc, 'button', className, label);
    node.type = 'button';
    node.addEventListener('click', onClick);
    return node;
}

export function option(doc, value, text) {
    const node = element(doc, 'option', null, text);
    node.value = value;
    return node;
}

// A select of `choices` ([value, label] pairs, in order) showing `value`.
export function selectOf(doc, choices, value) {
    const select = doc.createElement('select');
    select.append(...choices.map(([choice, label]) => option(doc, choice, label)));
    select.value = value;
    return select;
}

export function textInput(doc, type, placeholder = '') {
    const input = doc.createElement('input');
    input.type = type;
    input.value = '';
    input.placeholder = placeholder;
    return input;
}

// A label holding its text and then its control.
export function labelledField(doc, className, label, control) {
    return element(doc, 'label', className, label, control);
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

// Enter in one of the panel's text fields presses its action, as a form's submit would; a
// disabled action (busy, or a required field empty) takes no Enter either.
export function submitOnEnter(panel, action) {
    panel.addEventListener('keydown', (event) => {
        if (event.key !== 'Enter' || event.target?.tagName !== 'INPUT' || action.disabled)
            return;
        event.preventDefault();
        action.click();
    });
}

// Escape anywhere in an open panel closes it; `close` decides whether it may close now.
export function closeOnEscape(panel, close) {
    panel.addEventListener('keydown', (event) => {
        if (event.key !== 'Escape')
            return;
        event.preventDefault();
        close();
    });
}
