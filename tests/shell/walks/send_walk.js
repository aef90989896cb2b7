// Connects the mailbox named in `walkJson` (Dovecot and aiosmtpd, without TLS, as on this computer
// only) and approves the waiting item #1, both through the page's own bridge to the core, as the
// mail card and the approvals card call it. Run by the window walker; resolves with the item's
// status after the approval as JSON text.
const walk = JSON.parse(walkJson);
const invoke = (cmd, args) => window.webkit.messageHandlers.welkinor.postMessage({ cmd, args });
const server = (port) => ({ host: '127.0.0.1', port, security: 'plain' });

await invoke('mail_add', {
    mailbox: { preset: 'other', email: walk.user, password: walk.password, imap: server(walk.imapPort), smtp: server(walk.smtpPort) },
});
const decided = await invoke('approvals_decide', { id: 1, action: 'approve' });
return JSON.stringify({ status: decided.status });
