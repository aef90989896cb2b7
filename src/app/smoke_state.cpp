/*
 * Builds the smoke report and turns it into report.json, and holds the state the checks share.
 * new_smoke_report fills in the build's facts, with os fixed to "linux" and arch taken from
 * compile-time macros. The checks add failures through smoke_report_line. smoke_report_json gives
 * the finished report as an ordered JSON object.
 */
#include "app/smoke_state.h"

#include <utility>

#include "platform/system.h"

namespace welkinor {

// The first macro that matches wins at compile time. A target not listed, such as big-endian
// 64-bit PowerPC, reports "unknown".
std::string_view build_architecture()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return "powerpc64le";
#elif defined(__s390x__)
    return "s390x";
#else
    return "unknown";
#endif
}

SmokeReport new_smoke_report(std::string version)
{
    SmokeReport report;
    report.version = std::move(version);
    report.os = "linux";
    report.arch = std::string(build_architecture());
    return report;
}

json::OrderedJson smoke_report_json(SmokeReport const& report)
{
    // dryRun stays JSON null when no dry-run result was stored in the report.
    json::OrderedJson dry_run = nullptr;
    if (report.dry_run) {
        dry_run = {
            { "status", report.dry_run->status },
            { "summary", json::or_null(report.dry_run->summary) },
            { "error", json::or_null(report.dry_run->error) },
            { "drafts", report.dry_run->drafts },
        };
    }
    // Unset optional fields become null rather than being left out, so every key is always present
    // in the object.
    return {
        { "version", report.version },
        { "os", report.os },
        { "arch", report.arch },
        { "schemaVersion", json::or_null(report.schema_version) },
        { "startupError", json::or_null(report.startup_error) },
        { "keychain", json::or_null(report.keychain) },
        { "keychainMessage", json::or_null(report.keychain_message) },
        { "jobs", report.jobs },
        { "tray", report.tray },
        { "ui", report.ui },
        { "dryRun", std::move(dry_run) },
        { "failures", report.failures },
        { "ok", report.ok },
    };
}

std::string smoke_keyring_service()
{
    // For an application id "app.id" this gives "app.id.smoke".
    return std::string(application_id()) + ".smoke";
}

SmokeState::SmokeState(std::filesystem::path folder_, std::string version)
    : folder(std::move(folder_))
    , report(new_smoke_report(std::move(version)))
{
}

std::shared_ptr<SmokeState> new_smoke_state(std::filesystem::path folder, std::string version)
{
    return std::make_shared<SmokeState>(std::move(folder), std::move(version));
}

void smoke_report_line(SmokeState& smoke, std::string text)
{
    // The failure line is appended inside report.with, so it changes the shared report itself, not
    // a copy.
    smoke.report.with([&](SmokeReport& report) { report.failures.push_back(std::move(text)); });
}

}
