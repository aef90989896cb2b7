#include "app/quit_steps.h"

#include "core/standard_error.h"
#include "mcp/mcp_server.h"
#include "mcp/mcp_state.h"

namespace welkinor {

void run_quit_steps(ManagedState const& state, QuitLimits limits)
{
    // The connector first: no new call comes in, and its file says it is not running. Nothing
    // before the close below waits for the database: the file is written with the key read
    // earlier, and left as it is when the key was never read.
    if (auto const mcp = state.find<McpState>())
        stop_mcp_server_at_quit(*mcp);
    // A copy that is not filed by then is filed at the next start: its owed mark is in the file.
    if (auto const copies = state.find<SentCopiesInFlight>())
        (void)copies->wait_for_none(limits.sent_copies);
    if (auto const data = state.find<DataState>()) {
        // Nothing is lost either way (the WAL keeps what the file lacks), so this is only said.
        if (auto closed = close_data_file(*data, limits.data_file); closed.is_error())
            print_to_standard_error("welkinor: the data file was not closed: {}\n", closed.error().text);
    }
}

}
