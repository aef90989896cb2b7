#pragma once

// The desktop extension for Claude Desktop that the program carries, "Welkinor for Claude.mcpb"
// when saved: built from this folder's manifest, bridge script and icon when the program is built.

#include <string_view>

namespace welkinor {

// The bundle's bytes, a ZIP archive.
std::string_view claude_extension_bundle();

}
