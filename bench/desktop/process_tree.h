#pragma once

// The processes a program stands for (itself and everything it started, its web processes
// included) and the memory they hold, read from /proc.

#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/result.h"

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

struct ProcessMemory {
    // Proportional set size: each shared page counted once across all processes that map it, so
    // the sizes of several processes add up without counting their shared libraries twice. A
    // process's own share grows when another process mapping the same libraries ends.
    long pss_kib { 0 };
    // Pages only this process maps (its unique set size): what ending it would give back.
    long private_kib { 0 };
};

// From /proc/<pid>/smaps_rollup.
Result<ProcessMemory> process_memory(pid_t pid);

// The program's file name ("WebKitWebProcess"), from its command line.
std::string program_name(pid_t pid);

struct TreeMemory {
    long pss_kib { 0 };
    long private_kib { 0 };
    int processes { 0 };
    // PSS per program name; several web processes of one name add up.
    std::map<std::string, long> pss_kib_by_name;

};

// The PSS of `root`'s whole tree. Processes that end while it is read are left out; an error only
// when `root` itself cannot be read.
Result<TreeMemory> tree_memory(pid_t root);

}
