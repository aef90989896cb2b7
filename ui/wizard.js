// The setup wizard: six steps from nothing to a switched-on inbox triage. Three steps embed the
// main page's own AI, mail and phone cards; a step check watches each of them for what it needs.

import { confirmDialog } from './confirm.js';
import { button, element } from './elements.js';
import { latestReads } from './latest_reads.js';
import { phoneCard } from './phone_card.js';
import { aiCardSlot, mailCardSlot } from './shared_cards.js';
import { seeItWorkStep } from './wizard_see_it_work.js';
import { switchOnStep } from './wizard_switch_on.js';

export const WIZARD_STEPS = ['Welcome', 'AI', 'Mail', 'Phone', 'See it work', 'Switch on'];
export const STEP_CHECK_MS = 2000;
export const LEAVE_QUESTION = 'End the setup here? Nothing is switched on. "Run setup again" on the main page brings it back.';

const Step = Object.freeze({ welcome: 0, ai: 1, mail: 2, phone: 3, seeItWork: 4, switchOn: 5 });

// What each step with a check asks, and whether the reply passes it. A failed call fails the check.
// `changedBy` names the page's change after which the check runs at once, not on its timer.
export const STEP_CHECKS = new Map([
    [Step.ai, {
        flag: 'ai',
        command: 'ai_settings',
        passes: (settings) => Boolean(settings?.fast || settings?.strong),
        changedBy: 'ai-settings',
    }],
    [Step.mail, { flag: 'mail', command: 'mail_list', passes: (list) => Array.isArray(list) && list.length > 0 }],
    [Step.phone, {
        flag: 'phone',
        command: 'phone_status',
        passes: (status) => status?.telegram?.paired === true || status?.ntfy?.configured === true,
    }],
]);

// The cards the steps embed, as the main page draws them.
export const embeddedCards = {
    ai: aiCardSlot,
    mail: mailCardSlot,
    phone: phoneCard,
};

function welcomeStep(doc) {
    return element(doc, 'div', 'card',
        element(doc, 'h2', null, 'Your AI coworker, on your own computer'),
        element(doc, 'p', null, 'Welkinor reads your inbox, sorts it, and drafts the replies that need you. '
            + 'It sends nothing until you say so.'),
        element(doc, 'p', 'meta', 'Setup takes about ten minutes: an AI to think with, your mailbox, and if you like, '
            + 'your phone for approvals. Then you see it work on your last two days of mail, without anything being '
            + 'sent, moved or marked read.'));
}

function aiStep(doc, view, bridge, cards) {
    return [
        element(doc, 'p', 'meta', 'Pick the AI Welkinor thinks with. It runs on your own account, so Bramblight never '
            + 'sees your mail. A free Gemini key is enough.'),
        cards.ai(doc, view, bridge),
    ];
}

function mailStep(doc, view, bridge, cards, onFormBack) {
    return [
        element(doc, 'p', 'meta', 'Connect the mailbox to sort. Most providers want an ',
            element(doc, 'b', null, 'app password'),
            ': a separate password only for Welkinor, which you can cancel at any time without changing your real '
            + 'one. The steps for your provider appear when you pick it.'),
        cards.mail(doc, view, bridge, { onFormBack }),
    ];
}

function phoneStep(doc, view, bridge, cards) {
    return [
        element(doc, 'p', 'meta', 'Optional. Get the morning summary on your phone and approve replies from there. '
            + 'You can add this later.'),
        cards.phone(doc, view, bridge),
    ];
}

// The wizard in a `shell` column. `view` is the wizard's; each step draws into a view of its own,
// closed when the step is left, so its check, its cards' timers and the dry run's waiting stop
// with it. `onFinished` shows the main page once the wizard is stored as done.
export function setupWizard(doc, view, bridge, { onFinished, cards = embeddedCards }) {
    const flags = { ai: false, mail: false, phone: false };
    // While the Mail step's add form shows its own "Back", the wizard's is left out: two buttons
    // of one name would go to different places.
    let formBack = false;
    let step = Step.welcome;
    let stepView = null;

    const stepList = element(doc, 'ul', 'wizard-steps');
    const content = element(doc, 'div');
    const nav = element(doc, 'div', 'row wizard-nav');

    // Leaving the wizard waits for the setting: a failure keeps the wizard, without a message.
    function finish() {
        view.call('wizard_set_done', { done: true }).then(onFinished, () => {});
    }

    function drawStepList() {
        stepList.replaceChildren(...WIZARD_STEPS.map((name, index) =>
            element(doc, 'li', index === step ? 'now' : index < step ? 'done' : null, name)));
    }

    function forward(label, { disabledBy, tooltip } = {}) {
        const next = button(doc, label, 'primary', () => go(step + 1));
        if (disabledBy !== undefined && !flags[disabledBy]) {
            next.disabled = true;
            next.title = tooltip;
        }
        return next;
    }

    function drawNav() {
        const buttons = [];
        if (step > Step.welcome && !formBack)
            buttons.push(button(doc, 'Back', null, () => go(step - 1)));
        switch (step) {
        case Step.welcome:
            buttons.push(forward('Start'));
            break;
        case Step.ai:
            buttons.push(forward('Next', { disabledBy: 'ai', tooltip: 'Add an AI first' }));
            break;
        case Step.mail:
            buttons.push(forward('Next', { disabledBy: 'mail', tooltip: 'Connect a mailbox first' }));
            break;
        case Step.phone:
            buttons.push(forward(flags.phone ? 'Next' : 'Skip for now'));
            break;
        case Step.seeItWork:
            buttons.push(forward('Next'));
            break;
        default:
            break;
        }
        // On Phone the way on reads "Skip for now": a "Skip setup" beside it asks first.
        const leave = step === Step.phone ? () => confirmDialog(LEAVE_QUESTION) && finish() : finish;
        buttons.push(button(doc, step === Step.switchOn ? 'Finish without switching on' : 'Skip setup', 'link', leave));
        nav.replaceChildren(...buttons);
    }

    // The step's check, at once, then every 2 s and after each change it follows, while the step
    // is shown; its replies go through the step's view, so one that arrives after the step was
    // left is dropped, and a reply overtaken by a later read's is dropped too.
    function startCheck(shown) {
        const check = STEP_CHECKS.get(step);
        if (check === undefined)
            return;
        const apply = (passed) => {
            if (!shown.open || flags[check.flag] === passed)
                return;
            flags[check.flag] = passed;
            drawNav();
        };
        const tick = latestReads(shown, check.command, {
            onReply: (reply) => apply(check.passes(reply)),
            onFailure: () => apply(false),
        });
        if (check.changedBy !== undefined)
            shown.whenChanged(check.changedBy, tick);
        tick().then(() => shown.every(STEP_CHECK_MS, tick));
    }

    function stepContent(shown) {
        switch (step) {
        case Step.welcome:
            return [welcomeStep(doc)];
        case Step.ai:
            return aiStep(doc, shown, bridge, cards);
        case Step.mail:
            return mailStep(doc, shown, bridge, cards, (backShown) => {
                if (!shown.open || formBack === backShown)
                    return;
                formBack = backShown;
                drawNav();
            });
        case Step.phone:
            return phoneStep(doc, shown, bridge, cards);
        case Step.seeItWork:
            return [seeItWorkStep(doc, shown)];
        default:
            return [switchOnStep(doc, shown, finish)];
        }
    }

    function go(index) {
        stepView?.close();
        formBack = false;
        step = index;
        stepView = view.child();
        drawStepList();
        content.replaceChildren(...stepContent(stepView));
        drawNav();
        startCheck(stepView);
    }

    go(Step.welcome);
    return element(doc, 'div', 'shell',
        element(doc, 'h1', null, 'Set up Welkinor'),
        stepList, content, nav);
}
