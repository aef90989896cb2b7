#pragma once

// SIGPIPE as a program finds it when a shell starts it, for the tests of what keeps a write to a
// pipe nobody reads from ending a program: neither what this test process inherited nor what
// GLib set once an earlier test asked it for a socket may do the product's work for it.

namespace welkinor::testing {

// SIGPIPE back at its default (it ends the process), here and in the programs started from here.
void default_broken_pipe_signal();

}
