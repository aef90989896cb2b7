// The page script's entry. The modules beside it, one per concern, are loaded by the web view as
// they are, with no build step: bridge.js reaches the core, format.js and elements.js are shared
// by every card, one module draws each card, view.js owns a view's timers and listening,
// wizard.js (with a module per larger step) leads through setup, and page.js starts the page,
// chooses the wizard or the main page and lays out the main page.

import { createBridge } from './bridge.js';
import { startPage } from './page.js';

startPage(document, createBridge(window));
