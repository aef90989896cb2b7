/*
 * Sets up GMime and the libxml2 parser once per process; concurrent callers wait until that set-up
 * finishes.
 */
#include "mail/mime_library.h"

#include <gmime/gmime.h>
#include <libxml/parser.h>

#include <mutex>

namespace welkinor {

void ensure_mime_library()
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_mime_init();
        xmlInitParser();
    });
}

}
