/*
 * Runs a context builder on a pthread with an 8 MiB stack, joins it, and brings back its result or
 * the text of a std::exception it threw.
 */
#include "shell/context_thread.h"

#include <cstring>
#include <optional>

#include <pthread.h>

#include "ui/embedded_ui.h"

namespace welkinor {

namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

}

// The context is prepared on a thread of its own with a large stack, and waited for.
Result<AppContext> make_context_on_thread(std::function<Result<AppContext>()> const& make)
{
    // Job lives on the caller's stack, which stays valid for the thread's whole run because the
    // caller joins before returning.
    struct Job {
        std::function<Result<AppContext>()> const& make;
        std::optional<Result<AppContext>> result;
    } job { make, std::nullopt };

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_thread_stack);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create
    // expects.
    int const started = pthread_create(&thread, &attributes, [](void* data) -> void* {
        auto& running = *static_cast<Job*>(data);
        try {
            running.result = running.make();
        } catch (std::exception const& exception) {
            running.result = Error { exception.what() };
        }
        return nullptr;
    }, &job);
    pthread_attr_destroy(&attributes);
    // pthread_create returns its error number instead of setting errno, so strerror is given
    // `started`.
    if (started != 0)
        return Error::format("the context thread could not be started: {}", std::strerror(started));
    // Once the join returns, whatever the thread assigned to the job is visible here.
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

Result<AppContext> embedded_app_context()
{
    AppContext context;
    // Only the path and the MIME type are copied; the bytes view keeps pointing at the embedded
    // data.
    for (auto const& file : ui::all_files())
        context.files.emplace(std::string(file.path), ServedFile { std::string(file.mime_type), file.bytes });
    context.content_security_policy = default_content_security_policy();
    return context;
}

}
