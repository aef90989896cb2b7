#pragma once

// The processes a program stands for (itself and everything it started, its web processes
// included) and the memory they hold, read from /proc.

#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/result.h"
#include "smaps.h"

namespace welkinor::bench {

struct ProcessEntry {
    pid_t pid { 0 };
    pid_t parent { 0 };
    pid_t group { 0 };
};

// Every process this system shows in /proc; those that end while it is read are left out.
std::vector<ProcessEntry> list_processes();

// `root` and all its descendants that are still running, `root` first.
std::vector<pid_t> process_tree(pid_t root, std::vector<ProcessEntry> const& processes);

// The members of process group `group`.
std::vector<pid_t> group_members(pid_t group, std::vector<ProcessEntry> const& processes);

// From /proc/<pid>/smaps.
Result<SmapsSummary> process_memory(pid_t pid);

// The program's file name ("WebKitWebProcess"), from its command line, with its first argument
// when that is an option ("welkinor:--window"), so that two processes of one program file that
// play different parts are told apart. An option's value after '=' is left out.
std::string process_label(pid_t pid);

struct TreeMemory {
    long pss_kib { 0 };
    // Pages only these processes map, each process's own.
    long private_kib { 0 };
    // Counted without sharing (unshared_kib() in smaps.h): other programs do not move it.
    long unshared_kib { 0 };
    int processes { 0 };
    // Per process label; several web processes of one name add up.
    std::map<std::string, long> pss_kib_by_label;
    std::map<std::string, long> private_kib_by_label;
};

// The memory of `root` and every other process below `top` (`top` itself left out): with `top`
// this process, a subreaper, that is the program and everything it started, also what was
// orphaned on the way. Processes that end while it is read are left out; an error only when
// `root` itself cannot be read.
Result<TreeMemory> tree_memory(pid_t root, pid_t top);

}
