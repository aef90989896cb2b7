// The setup wizard walked in the real window's page, as a person would: Welcome, the AI step
// (the fake provider through the AI card's "Save and test"), the Mail step (Dovecot and aiosmtpd
// through the mail card), Phone skipped, and "See it work" up to the dry run's result. Run by
// the window walker with `walkJson` (the peers' addresses, as JSON text) as its one argument; it
// resolves with what the page showed as JSON text, or rejects with the step that failed and the
// page's error texts.
const walk = JSON.parse(walkJson);
const LIMIT_MS = 60000;
const DRY_RUN_LIMIT_MS = 150000;
const errors = [];
window.addEventListener('error', (event) => errors.push(String(event.message)));
window.addEventListener('unhandledrejection', (event) => errors.push(String(event.reason)));

const text = (node) => (node?.textContent ?? '').trim();
const shownErrors = () => [...document.querySelectorAll('.error')].map(text).filter((t) => t !== '');

// Waits, a frame at a time, until `find` gives something; a page error or an error line ends the
// wait at once with its text, since nothing will come then.
async function until(what, find, limitMs = LIMIT_MS) {
    const end = Date.now() + limitMs;
    for (;;) {
        const found = find();
        if (found)
            return found;
        if (errors.length > 0 || shownErrors().length > 0 || Date.now() > end)
            throw new Error(`${what}: ${[...errors, ...shownErrors()].join(' | ') || 'not within the time'}`);
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    }
}

const buttonIn = (scope, label) => [...scope.querySelectorAll('button')].find((b) => text(b) === label && !b.disabled);
const card = (title) => [...document.querySelectorAll('.card')].find((c) => text(c.querySelector('h2')) === title);
const nav = () => document.querySelector('.wizard-nav');
const field = (scope, label) => [...scope.querySelectorAll('label')].find((l) => l.firstChild?.textContent === label)
    ?.querySelector('input, select');

function fill(input, value) {
    input.value = value;
    input.dispatchEvent(new Event(input.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
}

async function press(what, scope, label) {
    const found = await until(`${what}: "${label}"`, () => buttonIn(scope(), label));
    found.click();
}

const stepNow = () => text(document.querySelector('.wizard-steps li.now'));

await until('the wizard', () => stepNow() === 'Welcome');
const language = navigator.language;
await press('Welcome', nav, 'Start');

// AI: the fake provider as a model on this computer.
await until('the AI card', () => card('AI'));
await press('AI', () => card('AI'), 'Add Ollama (on this computer)');
fill(await until('the address field', () => field(card('AI'), 'Address')), walk.aiUrl);
await press('AI', () => card('AI'), 'Save and test');
const connected = text(await until('the AI test', () => card('AI').querySelector('p.ok')));
await press('AI', nav, 'Next');

// Mail: the local servers, without TLS, as on this computer only.
await until('the Mail step', () => stepNow() === 'Mail' && card('Your mail')?.querySelector('button'));
await press('Mail', () => card('Your mail'), 'Add a mailbox');
await press('Mail', () => card('Your mail'), 'Other (IMAP + SMTP)');
const mail = card('Your mail');
const backsWhileOpen = [...document.querySelectorAll('button')].filter((b) => text(b) === 'Back').length;
fill(await until('the address field', () => field(mail, 'Your email address')), walk.user);
fill(field(mail, 'App password'), walk.password);
fill(mail.querySelector('input[placeholder="imap.example.com"]'), '127.0.0.1');
fill(mail.querySelector('input[placeholder="smtp.example.com"]'), '127.0.0.1');
for (const [server, port] of [['Incoming (IMAP)', walk.imapPort], ['Outgoing (SMTP)', walk.smtpPort]]) {
    fill(mail.querySelector(`[aria-label="${server} security"]`), 'plain');
    fill(mail.querySelector(`[aria-label="${server} port"]`), String(port));
}
await press('Mail', () => card('Your mail'), 'Connect');
const mailbox = text(await until('the mailbox test', () => card('Your mail').querySelector('p.ok')));
await press('Mail', nav, 'Next');

await until('the Phone step', () => stepNow() === 'Phone');
await press('Phone', nav, 'Skip for now');

// See it work: the dry run and its result.
await until('the See it work step', () => stepNow() === 'See it work');
await press('See it work', () => card('See it work'), 'Read my last two days');
const summary = text(await until('the dry run', () => card('See it work').querySelector('p.ok'), DRY_RUN_LIMIT_MS));
const see = card('See it work');
return JSON.stringify({
    language,
    connected,
    backsWhileOpen,
    mailbox,
    summary,
    digest: see.querySelector('pre.digest')?.textContent ?? null,
    drafts: [...see.querySelectorAll('.approval')].map((block) => ({
        to: text(block.querySelector('p.meta')),
        subject: text(block.querySelector('.subject')),
        body: block.querySelector('pre')?.textContent ?? '',
    })),
    errors,
});
