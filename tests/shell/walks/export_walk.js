// Starts "Export my data" through the page's own bridge, as the data card calls it, and resolves
// with the saved archive's path as JSON text. Run by the window walker; `walkJson` is not used.
const invoke = (cmd, args) => window.webkit.messageHandlers.welkinor.postMessage({ cmd, args });

const path = await invoke('export_data', {});
return JSON.stringify({ path });
