// Process frame: start of baseapp, the single-instance lock, the signal watcher
// and the exit flag and channel.
#pragma once

#include "runtime/chan.h"
#include "runtime/context.h"

namespace baseapp {

/// Blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread, and so in every
/// thread started after it; the signal watcher takes them with sigwait.
void BlockStopSignals();

/// Blocks the stop signals, then InitPath and InitLogger. Failures end the process.
void ModuleInit();

/// Takes StatusDir/ExeName.lock, writes the PID into it and starts the signal
/// watcher. Returns only in the single instance: another running instance makes
/// this one log and exit with status 0; a lock file that cannot be opened is fatal.
void SingleInstanceRun();

/// True once a stop signal has been handled (the watcher has begun its stop;
/// RequestStop alone leaves it false).
bool IsExit1();
/// The exit channel: closed once, by the signal watcher, when the process is to stop,
/// after the lock file is gone.
rt::Chan<rt::Unit> IsExit2();

/// The one stop of the process, made once: done after a stop signal (the
/// watcher cancels it first thing), or after RequestStop. The modules take it
/// in their DefaultDeps() and derive their own stops from it; blocking work that
/// a stop may meet (child processes, probes, start-up retries) runs under it.
rt::Context StopContext();
/// Cancels StopContext; the exit channel is left alone. Idempotent.
void RequestStop();

/// Sends SIGUSR1 to the own process and waits until the exit channel is closed,
/// so the watcher has removed the lock file. Returns at once when no watcher runs.
void SafeExit();

}  // namespace baseapp
