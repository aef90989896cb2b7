#pragma once

#include "jobs/scheduler_state.h"

namespace welkinor {

// Run at start-up and after delete-everything, under one hold of the database lock:
//  - every job of the registry without a `jobs` row gets one, switched off, with the
//    definition's default schedule and trust; an existing row keeps the person's settings;
//  - runs left `running` by an earlier process are marked failed, finished now.
// Each step's failure is dropped: start-up goes on regardless.
void seed_jobs(SchedulerState& state);

}
