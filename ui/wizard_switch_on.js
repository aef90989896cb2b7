// The wizard's last step: inbox triage's timetable and trust level, and the switch that turns it on.

import { button, element } from './elements.js';
import { scheduleText, trustLabel } from './format.js';
import { TRIAGE_JOB, readTriageJob } from './wizard_triage_job.js';

// `finish` stores the wizard as done and shows the main page; it runs once the job is switched on.
export function switchOnStep(doc, view, finish) {
    const jobSlot = element(doc, 'div');
    const errorSlot = element(doc, 'div');
    const showError = (text) => errorSlot.replaceChildren(element(doc, 'p', 'error', text));

    readTriageJob(view).then((job) => {
        if (job === undefined)
            return;
        jobSlot.replaceChildren(element(doc, 'ol', 'steps',
            element(doc, 'li', null, element(doc, 'b', null, 'When:'), ` ${scheduleText(job.schedule)}`),
            element(doc, 'li', null, element(doc, 'b', null, 'Replies:'), ` ${trustLabel(job.trust)}`)));
    }, showError);

    const switchOn = button(doc, 'Switch on and finish', 'primary', () => {
        errorSlot.replaceChildren();
        switchOn.disabled = true;
        view.call('job_set_enabled', { id: TRIAGE_JOB, enabled: true }).then(finish, showError)
            .finally(() => { switchOn.disabled = false; });
    });

    return element(doc, 'div', 'card',
        element(doc, 'h2', null, 'Switch on inbox triage'),
        jobSlot,
        element(doc, 'p', 'meta', 'You can change both later under Jobs, and switch it off at any time.'),
        element(doc, 'div', 'row', switchOn),
        errorSlot);
}
