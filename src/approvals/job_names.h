#pragma once

// Job id to display name: how the approval queue names the job that asked for a message. The job
// registry fills it at start; the queue only reads it.

#include <functional>
#include <map>
#include <string>

namespace welkinor {

using JobNames = std::map<std::string, std::string, std::less<>>;

}
