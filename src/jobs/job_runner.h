#pragma once

// The one interface through which a job's code is entered. A job's run is a coroutine: calling
// `run` only prepares it, the work happens while it is awaited, and the time limit may abandon
// it at any of its waiting points.

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/outcome.h"

namespace welkinor {

struct RunContext;

enum class JobErrorKind {
    // The monthly AI cap stopped the job; the run is recorded as `paused`.
    Paused,
    // Anything else; the run is recorded as `failed`.
    Failed,
};

// A job's failure, with the text the person sees unchanged.
struct JobError {
    JobErrorKind kind { JobErrorKind::Failed };
    std::string text;

    static JobError failed(std::string text) { return { JobErrorKind::Failed, std::move(text) }; }
    static JobError paused(std::string text) { return { JobErrorKind::Paused, std::move(text) }; }
    static JobError no_result() { return failed("no result"); }
};

template<typename T>
using JobOutcome = Outcome<T, JobError>;

// Success is the run's summary for people.
using JobResult = JobOutcome<std::string>;

class JobRunner {
public:
    virtual ~JobRunner() = default;
    // The context is lent for the whole run and outlives the returned coroutine.
    virtual boost::asio::awaitable<JobResult> run(RunContext& context) = 0;
};

}
