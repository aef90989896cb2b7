// The welkinor program.

#include "app/dispatch.h"
#include "app/quit_steps.h"
#include "shell/run.h"
#include "shell/setup.h"

int main(int argc, char** argv)
{
    welkinor::ShellHooks hooks;
    hooks.application_id = WELKINOR_APP_ID;
    hooks.version = WELKINOR_VERSION;
    hooks.dispatch = welkinor::invoke_handler;
    hooks.setup = welkinor::setup_app;
    // The exit event: the connector stops, owed Sent copies get their moment, the data file closes.
    hooks.on_exit = [](welkinor::DesktopApplication& application) { welkinor::run_quit_steps(application.state()); };
    return welkinor::run_app(argc, argv, std::move(hooks));
}
