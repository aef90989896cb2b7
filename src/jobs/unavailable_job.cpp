/*
 * Provides a runner that does no work: each run ends at once with a failure naming the job.
 */
#include "jobs/unavailable_job.h"

#include <fmt/format.h>

namespace welkinor {

namespace {

class UnavailableJobRunner final : public JobRunner {
public:
    explicit UnavailableJobRunner(std::string job_name)
        : m_job_name(std::move(job_name))
    {
    }

    // Nothing is awaited and the context is unused, so the failure is returned on the first
    // resumption.
    boost::asio::awaitable<JobResult> run(RunContext&) override
    {
        co_return JobError::failed(fmt::format("{} cannot run in this version of Welkinor yet.", m_job_name));
    }

private:
    std::string m_job_name;
};

}

std::shared_ptr<JobRunner> new_unavailable_job_runner(std::string job_name)
{
    return std::make_shared<UnavailableJobRunner>(std::move(job_name));
}

}
