// The welkinor program.

#include "app/dispatch.h"
#include "mcp/mcp_server.h"
#include "mcp/mcp_state.h"
#include "shell/run.h"
#include "shell/setup.h"
#include "ui/embedded_ui.h"

namespace {

welkinor::Result<welkinor::AppContext> make_app_context()
{
    welkinor::AppContext context;
    for (auto const& file : welkinor::ui::all_files())
        context.files.emplace(std::string(file.path), welkinor::ServedFile { std::string(file.mime_type), file.bytes });
    context.content_security_policy = welkinor::default_content_security_policy();
    return context;
}

}

int main(int argc, char** argv)
{
    welkinor::ShellHooks hooks;
    hooks.application_id = WELKINOR_APP_ID;
    hooks.version = WELKINOR_VERSION;
    hooks.make_context = make_app_context;
    hooks.dispatch = welkinor::invoke_handler;
    hooks.setup = welkinor::setup_app;
    // The exit event: the connector stops (its file then says it is not running).
    hooks.on_exit = [](welkinor::DesktopApplication& application) {
        if (auto const mcp = application.state().find<welkinor::McpState>())
            welkinor::stop_mcp_server(*mcp);
    };
    return welkinor::run_app(argc, argv, std::move(hooks));
}
