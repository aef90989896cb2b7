#!/usr/bin/python3
"""Desktop benchmark: welkinor next to a bare WebKitGTK window.

For each program, runs (after one warm-up run each that is not counted) measure from outside:
  - the time from process start to the first painted page, read from the X server;
  - the memory of the program and every process it started (its web processes, a window process),
    in total and per process, with the window open, once the page has painted and memory has settled:
    PSS, counted without sharing and private (UNSHARED_NOTE below says how each is counted);
  - for welkinor also after its window is closed to the tray (WM_DELETE_WINDOW), once its web
    processes have exited or memory has settled;
  - and again after the window was opened (by launching welkinor again) and closed REOPEN more times:
    what opening and closing the window leaves behind.
Both programs run the same way: on one Xvfb display, each with its own private session bus, HOME and
XDG folders, and the same environment. The runs alternate between the programs so that neither gets
a warmer machine. Every process started here is stopped on exit, by its pid.

    /usr/bin/python3 scripts/bench-desktop.py [--runs N] [--build DIR] [--baseline DIR] [--paint-only]

--baseline runs welkinor of another build folder (a copy of an earlier build) as a third program in
the same runs, so that a change is compared with what it changes on the same machine at the same
time. --paint-only stops each welkinor run once its page has painted and its open-window memory is
read (no closing to the tray, no reopening): a quicker comparison of the start alone.

Needs a build with the desktop program:
    cmake -S . -B build -G Ninja && ninja -C build welkinor welkinor-core welkinor-window welkinor_bare_webview welkinor_desktop_probe
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Bounds for things that take a moment; a healthy run is far inside them.
SERVER_START_SECONDS = 15
# How often welkinor's window is opened and closed again after the tray figures, before the last ones.
REOPEN = 10
# One probe run: start, paint (60 s at most), three settle phases (up to 32 s each), REOPEN rounds of
# opening, painting and closing the window (a few seconds each), stop.
PROBE_SECONDS = 300

# A session bus that activates nothing: no keyring, prompter or accessibility bus is started as a
# side effect of either program, so only the program's own processes run and nothing can wait on a
# prompt. The program's keyring calls then fail at once, as on a desktop without a keyring.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={runtime}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


# How the memory rows are counted (read from /proc/<pid>/smaps of every process of the program).
UNSHARED_NOTE = """PSS: each page divided by the number of processes on the machine that map it, so it moves when
  other programs map the same libraries. Counted without sharing: every process's private pages, plus
  each mapped file's shared pages once (the most that any one process of the program has resident),
  plus the shared pages of mappings without a file in each process: the program's memory as if
  nothing else on the machine mapped the same pages. Private (USS): pages no other process maps."""


class BenchError(Exception):
    pass


class Servers:
    """The X server and session buses started here; all stopped by their pid on exit."""

    def __init__(self, work: Path):
        self.work = work
        self.processes: list[subprocess.Popen] = []

    def start(self, argv: list[str], announce: Path, log: Path, what: str) -> str:
        """Starts a server that writes one line (its display or bus address) to the descriptor named by
        "{fd}" in `argv`; returns that line."""
        with open(announce, "wb") as announce_file, open(log, "wb") as log_file:
            fd = announce_file.fileno()
            process = subprocess.Popen([item.format(fd=fd) for item in argv], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=log_file, pass_fds=(fd,))
        self.processes.append(process)
        deadline = time.monotonic() + SERVER_START_SECONDS
        while time.monotonic() < deadline:
            text = announce.read_text()
            if text.endswith("\n"):
                return text.strip()
            if process.poll() is not None:
                break
            time.sleep(0.02)
        raise BenchError(f"{what} did not start within {SERVER_START_SECONDS} s:\n{log.read_text()}")

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.processes.clear()


class Program:
    def __init__(self, name: str, argv: list[str], probe_options: list[str]):
        self.name = name
        self.argv = argv
        self.probe_options = probe_options
        self.environment: dict[str, str] = {}
        self.results: list[dict[str, str]] = []


def session_environment(servers: Servers, folder: Path, display: str) -> dict[str, str]:
    """A private HOME, XDG folders and session bus, as a person's fresh desktop session has."""
    home = folder / "home"
    runtime = folder / "runtime"
    for path in (home / ".local/share", home / ".config", home / ".cache", runtime):
        path.mkdir(parents=True)
    runtime.chmod(0o700)
    config = folder / "bus.conf"
    config.write_text(BUS_CONFIG.format(runtime=runtime))
    address = servers.start(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile", "--print-address={fd}"],
                            folder / "bus-address", folder / "bus.log", "the session bus")
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY")}
    environment.update({
        "DISPLAY": display,
        "DBUS_SESSION_BUS_ADDRESS": address,
        "HOME": str(home),
        "XDG_DATA_HOME": str(home / ".local/share"),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "XDG_CACHE_HOME": str(home / ".cache"),
        "XDG_RUNTIME_DIR": str(runtime),
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
        # Set and empty: welkinor's update check sends nothing off this machine.
        "WELKINOR_LATEST_URL": "",
    })
    return environment


def probe(probe_path: Path, program: Program, log: Path) -> dict[str, str]:
    # The snapshot shows what counted as the painted page (kept with --keep).
    argv = [str(probe_path), "--log", str(log), "--snapshot", str(log.with_suffix(".ppm")), *program.probe_options,
            "--", *program.argv]
    process = subprocess.Popen(argv, env=program.environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        output, errors = process.communicate(timeout=PROBE_SECONDS)
    except BaseException as error:
        # SIGTERM first: the probe then stops its program's whole process group itself.
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        if isinstance(error, subprocess.TimeoutExpired):
            raise BenchError(f"{program.name}: the probe did not finish within {PROBE_SECONDS} s")
        raise
    if process.returncode != 0:
        raise BenchError(f"{program.name}: {errors.strip()}\nprogram output ({log}):\n{log.read_text()[-4000:]}")
    figures = dict(item.split("=", 1) for item in output.split())
    for flag in ("open_settled", "tray_settled", "reopened_settled"):
        if figures.get(flag) == "no":
            print(f"  note: {program.name}: memory still moving at the end of the {flag.split('_')[0]} phase",
                  file=sys.stderr)
    return figures


def spread(values: list[float], unit: float = 1.0) -> str:
    if not values:
        return "-"
    scaled = [value / unit for value in values]
    digits = 0 if unit == 1.0 else 1
    median = statistics.median(scaled)
    return f"{median:.{digits}f} ({min(scaled):.{digits}f}-{max(scaled):.{digits}f})"


def table(programs: list[Program], runs: int) -> str:
    def values(program: Program, key: str) -> list[float]:
        return [float(result[key]) for result in program.results if key in result]

    mib = 1024.0
    rows: list[tuple[str, list[str]]] = [
        ("start to window shown, ms", [spread(values(p, "window_ms")) for p in programs]),
        ("start to first painted page, ms", [spread(values(p, "paint_ms")) for p in programs]),
    ]
    for phase, title in (("open", "window open"), ("tray", "closed to tray"),
                         ("reopened", f"closed to tray after {REOPEN} more opens")):
        if not any(values(p, f"{phase}_pss_kib") for p in programs):
            continue
        rows.append((f"PSS, {title}, MiB", [spread(values(p, f"{phase}_pss_kib"), mib) for p in programs]))
        rows.append((f"  counted without sharing, MiB", [spread(values(p, f"{phase}_unshared_kib"), mib) for p in programs]))
        rows.append((f"  private (USS), MiB", [spread(values(p, f"{phase}_private_kib"), mib) for p in programs]))
        rows.append((f"  processes", [spread(values(p, f"{phase}_processes")) for p in programs]))
        # The split per process: "open.pss.WebKitWebProcess", "open.private.welkinor:--window".
        labels = sorted({key.split(".", 2)[2] for p in programs for result in p.results for key in result
                         if key.startswith(f"{phase}.pss.")})
        own_names = [Path(p.argv[0]).name for p in programs]
        for label in labels:
            # The program itself goes under one row name so the two columns line up.
            shown = "the program" if label in own_names else label
            for kind, kind_title in (("pss", "PSS"), ("private", "private")):
                cells = []
                for p in programs:
                    key_label = Path(p.argv[0]).name if shown == "the program" else label
                    cells.append(spread(values(p, f"{phase}.{kind}.{key_label}"), mib))
                row = (f"  {shown}: {kind_title}, MiB", cells)
                if row not in rows:
                    rows.append(row)

    header = [f"{runs} runs each: median (min-max)"] + [p.name for p in programs]
    widths = [max(len(header[0]), *(len(label) for label, _ in rows))]
    for column in range(len(programs)):
        widths.append(max(len(header[column + 1]), *(len(cells[column]) for _, cells in rows)))
    lines = ["  ".join(text.ljust(width) for text, width in zip(header, widths))]
    lines.append("  ".join("-" * width for width in widths))
    for label, cells in rows:
        lines.append("  ".join(text.ljust(width) for text, width in zip([label, *cells], widths)))
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5, help="measured runs per program (default 5)")
    parser.add_argument("--build", type=Path, default=ROOT / "build", help="the build folder (default build/)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the work folder (program logs, snapshots of each painted page) for a look afterwards")
    parser.add_argument("--baseline", type=Path,
                        help="another build folder whose welkinor runs as a third program, for a before and after")
    parser.add_argument("--paint-only", action="store_true",
                        help="welkinor is measured with its window open only (no tray or reopen figures)")
    options = parser.parse_args()
    if options.runs < 1:
        parser.error("--runs needs at least 1")

    build = options.build.resolve()
    probe_path = build / "bench/desktop/welkinor_desktop_probe"
    welkinor = build / "src/shell/welkinor"
    bare = build / "bench/desktop/welkinor_bare_webview"
    builds = [build] + ([options.baseline.resolve()] if options.baseline else [])
    programs_needed = [folder / "src/shell" / name for folder in builds for name in ("welkinor", "welkinor-core", "welkinor-window")]
    missing = [str(path) for path in (probe_path, bare, *programs_needed) if not path.exists()]
    if missing:
        print("missing: " + ", ".join(missing) + f"\nbuild them: ninja -C {build} welkinor welkinor-core welkinor-window welkinor_bare_webview "
              "welkinor_desktop_probe", file=sys.stderr)
        return 2
    for tool in ("Xvfb", "dbus-daemon"):
        if not shutil.which(tool):
            print(f"{tool} is not installed (apt-get install xvfb dbus)", file=sys.stderr)
            return 2

    work = Path(tempfile.mkdtemp(prefix="welkinor-bench-"))
    servers = Servers(work)

    # The probe stops its own program on a signal; this stops the servers.
    def interrupted(number, _frame):
        raise KeyboardInterrupt(f"signal {number}")
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    welkinor_options = [] if options.paint_only else ["--close-to-tray", "--reopen", str(REOPEN)]
    programs = [Program("welkinor", [str(welkinor)], welkinor_options)]
    if options.baseline:
        programs.append(Program("welkinor baseline", [str(options.baseline.resolve() / "src/shell/welkinor")], welkinor_options))
    programs.append(Program("bare WebKitGTK", [str(bare)], []))
    try:
        display = ":" + servers.start(["Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                       "-noreset"], work / "display", work / "xvfb.log", "Xvfb")
        for index, program in enumerate(programs):
            program.environment = session_environment(servers, work / f"session-{index}", display)

        for run in range(options.runs + 1):
            # Alternate which program goes first; run 0 warms the caches and is not counted.
            order = programs if run % 2 == 0 else list(reversed(programs))
            for program in order:
                log = work / f"{programs.index(program)}-{Path(program.argv[0]).name}-{run}.log"
                figures = probe(probe_path, program, log)
                label = "warm-up" if run == 0 else f"run {run}"
                print(f"{program.name:>16} {label:>8}: {' '.join(f'{k}={v}' for k, v in figures.items())}",
                      file=sys.stderr, flush=True)
                if run > 0:
                    program.results.append(figures)
    except BenchError as error:
        print(f"bench-desktop: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("bench-desktop: interrupted", file=sys.stderr)
        return 130
    finally:
        servers.stop()
        if options.keep:
            print(f"work folder kept: {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)

    print()
    print(f"Desktop benchmark: Xvfb 1280x1024x24, window 1000x700, private session bus; memory summed over the "
          f"program and every process it started.")
    print(UNSHARED_NOTE)
    print(table(programs, options.runs))
    # The start beside the yardstick, the last program: median against median.
    bare_paint = statistics.median(float(result["paint_ms"]) for result in programs[-1].results)
    for program in programs[:-1]:
        paint = statistics.median(float(result["paint_ms"]) for result in program.results)
        print(f"{program.name}: first painted page in {paint / bare_paint:.2f} of the bare window's time")
    return 0


if __name__ == "__main__":
    sys.exit(main())
