// The welkinor program.

#include "app/dispatch.h"
#include "mcp/mcp_server.h"
#include "mcp/mcp_state.h"
#include "shell/run.h"
#include "shell/setup.h"

int main(int argc, char** argv)
{
    welkinor::ShellHooks hooks;
    hooks.application_id = WELKINOR_APP_ID;
    hooks.version = WELKINOR_VERSION;
    hooks.dispatch = welkinor::invoke_handler;
    hooks.setup = welkinor::setup_app;
    // The exit event: the connector stops (its file then says it is not running).
    hooks.on_exit = [](welkinor::DesktopApplication& application) {
        if (auto const mcp = application.state().find<welkinor::McpState>())
            welkinor::stop_mcp_server(*mcp);
    };
    return welkinor::run_app(argc, argv, std::move(hooks));
}
