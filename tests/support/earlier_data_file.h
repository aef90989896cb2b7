#pragma once

// Data files as earlier releases left them, for the tests of what a new version makes of them.

#include <string>

namespace welkinor::testing {

// The script that makes the schema an earlier release left at `version` (1 to 7), written out by
// hand the way those releases left their files (not by running today's steps), so a migration is
// tested against what is really in the field. It ends by setting user_version, in one transaction.
std::string earlier_schema(int version);

}
