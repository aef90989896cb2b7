// The sentence a mailbox test's report reads as, after an add and after a Test.

import { plural } from './format.js';

export function mailReportText(report) {
    const count = typeof report?.inboxMessages === 'number' ? report.inboxMessages : 0;
    // The label is the folder's name as the person reads it; sentFolder keeps the server's spelling.
    const folder = typeof report?.sentFolderLabel === 'string' ? report.sentFolderLabel : report?.sentFolder;
    const sent = typeof folder === 'string'
        ? `, sent mail goes to "${folder}".`
        : ', no Sent folder found (Welkinor will make one).';
    const move = report?.canMove === false ? ' This server cannot move mail, so tidying is off.' : '';
    return `Signed in. ${plural(count, 'message')} in the inbox${sent}${move}`;
}
