#include "process_tree.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

namespace welkinor::bench {

namespace {

std::string read_whole(std::filesystem::path const& file)
{
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << stream.rdbuf();
    return bytes.str();
}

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
    if (!root_present)
        return tree;
    tree.push_back(root);
    // Breadth first over the parent links; `tree` grows while it is walked.
    for (std::size_t next = 0; next < tree.size(); ++next) {
        for (auto const& process : processes)
            if (process.parent == tree[next])
                tree.push_back(process.pid);
    }
    return tree;
}

std::vector<pid_t> group_members(pid_t group, std::vector<ProcessEntry> const& processes)
{
    std::vector<pid_t> members;
    for (auto const& process : processes)
        if (process.group == group)
            members.push_back(process.pid);
    return members;
}

Result<ProcessMemory> process_memory(pid_t pid)
{
    auto const file = std::filesystem::path("/proc") / std::to_string(pid) / "smaps_rollup";
    std::ifstream stream(file);
    if (!stream)
        return Error::format("cannot read {}", file.string());
    ProcessMemory memory;
    bool found_pss = false;
    std::string line;
    while (std::getline(stream, line)) {
        // "Pss:              123456 kB"
        std::istringstream fields(line);
        std::string field;
        long kib = 0;
        if (!(fields >> field >> kib))
            continue;
        if (field == "Pss:") {
            memory.pss_kib = kib;
            found_pss = true;
        } else if (field == "Private_Clean:" || field == "Private_Dirty:") {
            memory.private_kib += kib;
        }
    }
    if (!found_pss)
        return Error::format("no Pss line in {}", file.string());
    return memory;
}

std::string program_name(pid_t pid)
{
    auto const command_line = read_whole(std::filesystem::path("/proc") / std::to_string(pid) / "cmdline");
    auto const program = std::filesystem::path(command_line.substr(0, command_line.find('\0')));
    return program.empty() ? std::string("?") : program.filename().string();
}

Result<TreeMemory> tree_memory(pid_t root)
{
    TreeMemory memory;
    for (pid_t const pid : process_tree(root, list_processes())) {
        auto process = process_memory(pid);
        if (process.is_error()) {
            if (pid == root)
                return process.release_error();
            continue;
        }
        memory.pss_kib += process->pss_kib;
        memory.private_kib += process->private_kib;
        memory.processes += 1;
        memory.pss_kib_by_name[program_name(pid)] += process->pss_kib;
    }
    if (memory.processes == 0)
        return Error::format("process {} is not running", root);
    return memory;
}

}
