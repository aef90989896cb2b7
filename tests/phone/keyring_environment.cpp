// The one keyring session of the phone keyring tests: every test in this program shares one session
// bus and one unlocked keyring daemon, started before the first test and stopped after the last.

#include <gtest/gtest.h>

#include "support/keyring_session.h"

namespace welkinor {
namespace {

::testing::Environment* const keyring_environment
    = ::testing::AddGlobalTestEnvironment(new testing::KeyringSessionEnvironment(testing::KeyringDaemon::Unlocked));

}
}
