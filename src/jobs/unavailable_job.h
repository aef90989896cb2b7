#pragma once

// The code of a job whose work this version does not have yet: every run fails at once, saying
// so, instead of pretending to have done something.

#include <memory>
#include <string>

#include "jobs/job_runner.h"

namespace welkinor {

// Runs fail with "{job name} cannot run in this version of Welkinor yet."
std::shared_ptr<JobRunner> new_unavailable_job_runner(std::string job_name);

}
