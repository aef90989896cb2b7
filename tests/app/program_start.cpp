/*
 * Builds the program's state objects on a FakeApplication with a LibsecretStore for the named
 * service and a link opener that does nothing. It then hands them to `use`; the objects and the
 * application go away when this returns.
 */
#include "program_start.h"

#include <memory>

#include <gtest/gtest.h>

#include "fake_application.h"
#include "platform/secret_store_libsecret.h"

namespace welkinor::testing {

void start_program(std::filesystem::path const& folder, std::string const& service,
    std::function<void(StateObjects const&)> const& use)
{
    FakeApplication app;
    app.state().manage(std::make_shared<TelegramEndpoint>(TelegramEndpoint { "http://127.0.0.1:9" }));
    auto built = build_state_objects(app, folder, std::make_shared<LibsecretStore>(service),
        LinkOpener([](std::string const&) -> Result<void> { return ok(); }));
    // ASSERT returns from this function, so `use` never runs after a failed build.
    ASSERT_FALSE(built.is_error()) << built.error().text;
    if (use)
        use(built.value());
}

}
