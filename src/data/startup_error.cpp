/*
 * Builds the start-up error message, putting the database's failure text in the parentheses.
 */
#include "data/startup_error.h"

#include <fmt/format.h>

namespace welkinor {

std::string startup_error_text(std::string_view failure)
{
    return fmt::format("Welkinor could not open its data file ({}). It is running without saving anything and no "
                       "jobs will run. If you updated Welkinor recently, install the newest version; otherwise use "
                       "Delete everything to start fresh.",
        failure);
}

}
