// The page as the window shows it, for the tests that look at where things are on screen: a
// laptop's 1366×768 window, and no scroll anchoring. The window's WebKitGTK has none, while
// Chromium keeps some content in place by a rule of its own; the test switches that off itself,
// whatever the page's stylesheet says, so what stays in place is what the page holds.

// Shows `page` at the window's size, without Chromium's scroll anchoring.
export async function showAsTheWindow(page) {
    await page.setViewportSize({ width: 1366, height: 768 });
    await page.addStyleTag({ content: 'html { overflow-anchor: none; }' });
}

// Scrolls the page so that the middle of `locator` is in the middle of the view, as far as the
// page allows.
export async function centreInView(locator) {
    await locator.evaluate((node) => {
        const rect = node.getBoundingClientRect();
        window.scrollBy(0, rect.top + rect.height / 2 - window.innerHeight / 2);
    });
}

// How far the top of `locator` is from the top of the view, in CSS pixels.
export function topInView(locator) {
    return locator.evaluate((node) => node.getBoundingClientRect().top);
}

// The middle of `locator` in the view, and whether a click there lands on it (nothing covers it,
// and it is in the view at all).
export function middleInView(locator) {
    return locator.evaluate((node) => {
        const rect = node.getBoundingClientRect();
        const x = rect.left + rect.width / 2;
        const y = rect.top + rect.height / 2;
        const hit = document.elementFromPoint(x, y);
        return { x, y, landsOnIt: hit !== null && node.contains(hit) };
    });
}

// After the page has drawn `frames` more frames: whatever a change set off in the page (resize
// observers, scroll events) has run.
export function afterFrames(page, frames = 2) {
    return page.evaluate((count) => new Promise((resolve) => {
        const next = (left) => (left === 0 ? resolve() : requestAnimationFrame(() => next(left - 1)));
        next(count);
    }), frames);
}

// Where `locator`'s box lies in the view: its top and bottom, and whether it lies whole inside.
export function boxInView(locator) {
    return locator.evaluate((node) => {
        const { top, bottom } = node.getBoundingClientRect();
        return { top, bottom, inside: top >= 0 && bottom <= window.innerHeight };
    });
}
