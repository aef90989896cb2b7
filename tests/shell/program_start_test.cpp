// Each program's start, as a process of its own: a note it writes to a standard error whose reader
// is gone (a closed terminal, a pipe into a program that quit) fails and is dropped, and the
// program still ends with its own code instead of being ended by SIGPIPE.

#include <csignal>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/broken_pipe_signal.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

// How a process ended, as the test reads it.
struct Ending {
    enum class How {
        Exited,
        Signalled,
        StillRunning,
    };
    How how { How::StillRunning };
    int number { 0 };

    bool operator==(Ending const&) const = default;
};

void PrintTo(Ending const& ending, std::ostream* out)
{
    switch (ending.how) {
    case Ending::How::Exited:
        *out << "exited with " << ending.number;
        return;
    case Ending::How::Signalled:
        *out << "ended by signal " << ending.number << " (" << strsignal(ending.number) << ")";
        return;
    case Ending::How::StillRunning:
        *out << "still running";
        return;
    }
}

Ending exited(int code) { return { Ending::How::Exited, code }; }

// Runs `argv` with standard error on a pipe whose reading end is already closed, and waits for its end.
Ending run_with_standard_error_unread(std::vector<std::string> const& argv)
{
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    int const null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    EXPECT_GE(null, 0);
    pid_t const pid = testing::spawn_program(argv, nullptr, null, null, ends[1]);
    ::close(ends[1]);
    ::close(null);

    Ending ending;
    testing::wait_until([&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid)
            return false;
        ending = WIFEXITED(status) ? Ending { Ending::How::Exited, WEXITSTATUS(status) }
                                   : Ending { Ending::How::Signalled, WTERMSIG(status) };
        return true;
    });
    if (ending.how == Ending::How::StillRunning) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return ending;
}

using ProgramStartTest = testing::TempDirTest;

TEST_F(ProgramStartTest, ANoteNobodyReadsEndsNoProgram)
{
    // The programs inherit it: they start as from a shell, and only their own start can help them.
    testing::default_broken_pipe_signal();
    // The launcher alone in a folder, without the core it would become: it says it cannot start it.
    auto const lone_launcher = temp / "welkinor";
    std::filesystem::copy_file(WELKINOR_PROGRAM, lone_launcher);

    struct Case {
        char const* name;
        std::vector<std::string> argv;
        Ending ending;
    };
    Case const cases[] = {
        // The note on an option it does not know comes before the bus is asked for.
        { "the core", { WELKINOR_CORE_PROGRAM, "--no-such-option" }, exited(2) },
        { "the window program, started by hand", { WELKINOR_WINDOW_PROGRAM }, exited(2) },
        { "the launcher without its core", { lone_launcher.string(), "--no-such-option" }, exited(1) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_with_standard_error_unread(c.argv), c.ending);
    }
}

}
}
