#pragma once

// The MIME and HTML libraries keep process-wide tables that must be set up once, before any two
// threads use them. The program calls this at start-up; every reader and builder calls it again
// (a cheap check after the first time), so a test or tool that forgets still works.
namespace welkinor {

void ensure_mime_library();

}
