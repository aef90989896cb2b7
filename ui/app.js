// The page script's entry. The modules beside it, one per concern, are loaded by the web view as
// they are, with no build step: bridge.js reaches the core, format.js and elements.js are shared
// by every card, one module draws each card, view.js owns a view's timers and listening,
// wizard.js (with a module per larger step) leads through setup, page.js starts the page,
// chooses the wizard or the main page and lays out the main page, and keep_in_place.js holds the
// card acted in where it was on screen while the page redraws around it.

import { createBridge } from './bridge.js';
import { keepActedCardInPlace } from './keep_in_place.js';
import { startPage } from './page.js';

keepActedCardInPlace(window, document.getElementById('root'));
startPage(document, createBridge(window));
