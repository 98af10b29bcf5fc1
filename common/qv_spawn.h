// The programs the driver starts (lsusb, aplay) and the shell commands of run_cmd, through one helper:
// no shell of ours, a deadline, a process group of its own, only standard input, output and error,
// and no signal blocked or ignored, whatever the host has.
// It logs what it skips and kills, so it sits above the log sink, which sits above qv_utils.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qv_export.h"

// How long one "lsusb -d" may take: it reads sysfs, so seconds mean it hangs.
constexpr int QV_LSUSB_DEADLINE_MS = 3000;

// Plays the file with aplay and waits for it, at most the WAV header's length plus a margin and
// never more than 10 s; only a file that no other user could exchange (open_trusted).
QV_EXPORT void play_sound(std::string file, int mode);
// A shell command's stdout less one trailing "\n", waited for however long it takes (the driver
// itself never runs one).
QV_EXPORT std::string run_cmd(std::string cmd);

// ---- internal to the library ----
// Runs argv[0], found in the absolute folders of PATH (the system folders when it has none) where
// no other user could exchange it (open_trusted), with exactly these arguments (no shell) and
// returns its stdout, or "" when it cannot be started; *started, when given, tells which. A program still running after deadline_ms is killed and
// reaped (a forced log line says so); what it wrote is returned. Whatever it started is killed
// when it ends.
std::string run_argv(const std::vector<std::string>& argv, int64_t deadline_ms, bool* started = nullptr);
