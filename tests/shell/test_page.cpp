/*
 * Builds an AppContext that serves a two-file test page (index.html and its module script) under
 * the default content security policy, so tests can drive the page bridge through real pages.
 */
#include "test_page.h"

namespace welkinor::testing {

namespace {

// The inline script must be blocked by the content security policy.
constexpr std::string_view index_html = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>loading</title>
<script type="module" src="/assets/test.js"></script>
<script>window.inlineRan = true;</script>
</head><body><a id="away" href="https://elsewhere.invalid/blank" target="_blank">away</a></body></html>
)";

// Every outcome is written to document.title with an 'ok:', 'err:' or 'event:' prefix. The tests
// read results by polling the title, and 'ready' shows that the module has run.
constexpr std::string_view test_js = R"(
window.__welkinorEvent = (name, payload) => {
  document.title = 'event:' + name + ':' + JSON.stringify(payload);
};
window.call = (cmd, args) => window.webkit.messageHandlers.welkinor.postMessage({ cmd, args }).then(
  (value) => { document.title = 'ok:' + JSON.stringify(value); },
  (error) => { document.title = 'err:' + (error && error.message !== undefined ? error.message : String(error)); });
document.title = 'ready';
)";

}

AppContext test_page_context()
{
    AppContext context;
    // Keys are paths without a leading slash. The page's /assets/test.js reference resolves to the
    // second entry.
    context.files.emplace("index.html", ServedFile { "text/html; charset=utf-8", index_html });
    context.files.emplace("assets/test.js", ServedFile { "text/javascript; charset=utf-8", test_js });
    context.content_security_policy = default_content_security_policy();
    return context;
}

}
