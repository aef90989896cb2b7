#pragma once

// A job whose code is the test's own coroutine, put in place of a built-in job's runner.

#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "jobs/job_runner.h"

namespace welkinor::testing {

class ScriptedRunner final : public JobRunner {
public:
    using Body = std::function<boost::asio::awaitable<JobResult>(RunContext&)>;
    explicit ScriptedRunner(Body body)
        : m_body(std::move(body))
    {
    }
    boost::asio::awaitable<JobResult> run(RunContext& context) override { return m_body(context); }

private:
    Body m_body;
};

}
