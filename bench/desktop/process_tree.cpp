/*
 * Reads Linux /proc to list processes with their parent and process group, collect the descendants
 * of a pid, and sum the memory of a process tree from each process's smaps. list_processes takes
 * one snapshot, which process_tree and group_members filter; tree_memory combines a tree with
 * parse_smaps and unshared_kib, labelling each process by its executable's file name and any first
 * long option.
 */
#include "process_tree.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

namespace welkinor::bench {

namespace {

// A file that cannot be opened, for example one of a process that has ended, yields an empty
// string, which callers treat as a failure or as "?".
std::string read_whole(std::filesystem::path const& file)
{
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << stream.rdbuf();
    return bytes.str();
}

// The whole text must be a number: "123" parses, while "self" and "12a" do not, which is how the
// non-process entries of /proc are skipped.
template<typename Number>
std::optional<Number> parse_number(std::string_view text)
{
    Number value {};
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// /proc/<pid>/stat: "pid (name) state parent group ...". The name may hold spaces and parentheses,
// so the fields are counted from its last ')'.
std::optional<ProcessEntry> read_stat(pid_t pid)
{
    auto const text = read_whole(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    // For "42 (a) b) S 1 42 ...", rfind finds the ')' after b, and the remaining fields read as
    // state S, parent 1, group 42.
    auto const name_end = text.rfind(')');
    if (name_end == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(name_end + 1));
    char state = 0;
    long parent = 0;
    long group = 0;
    if (!(fields >> state >> parent >> group))
        return std::nullopt;
    return ProcessEntry { pid, static_cast<pid_t>(parent), static_cast<pid_t>(group) };
}

}

std::vector<ProcessEntry> list_processes()
{
    std::vector<ProcessEntry> processes;
    std::error_code error;
    // The error-code form makes an unreadable /proc give an empty list instead of throwing; a
    // process that ends before its stat is read is left out.
    for (auto const& entry : std::filesystem::directory_iterator("/proc", error)) {
        auto const pid = parse_number<pid_t>(entry.path().filename().string());
        if (!pid)
            continue;
        if (auto stat = read_stat(*pid))
            processes.push_back(*stat);
    }
    return processes;
}

std::vector<pid_t> process_tree(pid_t root, std::vector<ProcessEntry> const& processes)
{
    std::vector<pid_t> tree;
    bool root_present = false;
    for (auto const& process : processes)
        root_present = root_present || process.pid == root;
    // A root missing from the snapshot gives an empty tree, not a tree of only the root.
    if (!root_present)
        return tree;
    tree.push_back(root);
    // Breadth first over the parent links; `tree` grows while it is walked.
    for (std::size_t next = 0; next < tree.size(); ++next) {
        // Example: root 10, with child 11 and grandchild 12 of 11, gives [10, 11, 12].
        for (auto const& process : processes)
            if (process.parent == tree[next])
                tree.push_back(process.pid);
    }
    return tree;
}

std::vector<pid_t> group_members(pid_t group, std::vector<ProcessEntry> const& processes)
{
    std::vector<pid_t> members;
    // Matches on process group id, so a process that moved to another group is not counted.
    for (auto const& process : processes)
        if (process.group == group)
            members.push_back(process.pid);
    return members;
}

Result<SmapsSummary> process_memory(pid_t pid)
{
    auto const file = std::filesystem::path("/proc") / std::to_string(pid) / "smaps";
    auto const text = read_whole(file);
    // An empty smaps is reported as unreadable.
    if (text.empty())
        return Error::format("cannot read {}", file.string());
    auto summary = parse_smaps(text);
    if (summary.is_error())
        return Error::format("{}: {}", file.string(), summary.error().text);
    return summary;
}

std::string process_label(pid_t pid)
{
    auto const command_line = read_whole(std::filesystem::path("/proc") / std::to_string(pid) / "cmdline");
    // cmdline holds the arguments separated by NUL bytes.
    auto const program_end = command_line.find('\0');
    auto const program = std::filesystem::path(command_line.substr(0, program_end));
    if (program.empty())
        return "?";
    auto label = program.filename().string();
    // Only a first argument starting with "--" is added: "/opt/prog\0--type=renderer\0" gives
    // "prog:--type".
    if (program_end != std::string::npos && command_line.compare(program_end + 1, 2, "--") == 0) {
        auto const option = command_line.substr(program_end + 1);
        label += ":" + option.substr(0, std::min(option.find('\0'), option.find('=')));
    }
    return label;
}

// Walks from `top` rather than `root`, so processes whose parent is `top` are counted as well;
// `top` itself is removed.
Result<TreeMemory> tree_memory(pid_t root, pid_t top)
{
    TreeMemory memory;
    std::vector<SmapsSummary> summaries;
    auto processes = process_tree(top, list_processes());
    // `root` first, so that its error is the one reported.
    std::erase(processes, top);
    std::erase(processes, root);
    // `root` is inserted even when the walk did not find it, so a vanished root fails with its own
    // smaps error.
    processes.insert(processes.begin(), root);
    for (pid_t const pid : processes) {
        auto process = process_memory(pid);
        if (process.is_error()) {
            if (pid == root)
                return process.release_error();
            // Other processes that cannot be read, for example ones that ended meanwhile, are
            // skipped.
            continue;
        }
        auto const label = process_label(pid);
        memory.pss_kib += process->pss_kib;
        memory.private_kib += process->private_kib;
        memory.processes += 1;
        // Processes that share a label are added into one entry.
        memory.pss_kib_by_label[label] += process->pss_kib;
        memory.private_kib_by_label[label] += process->private_kib;
        summaries.push_back(process.release_value());
    }
    // Computed over all the summaries together, not summed per process.
    memory.unshared_kib = unshared_kib(summaries);
    return memory;
}

}
