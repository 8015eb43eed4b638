// Standard output of a running program: transmit's lines, buffered for
// throughput and written out whole, in order, and in good time: when the
// buffer is large, when a slice ends, before a call that may block, within a
// short delay while an actor keeps computing, when the process is ended by
// SIGTERM, SIGINT or SIGHUP, and before it exits.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/value.hpp"

namespace vorlu::output {

/// Makes sure descriptors 0, 1 and 2 are open, so that no file the program
/// opens later takes one of their numbers and receives its output. A closed
/// standard output counts as a failed write. Call once, first thing in main.
void claim_standard_streams();

/// Appends one line (a newline is added) to the shared buffer, under one lock,
/// so lines of different actors never interleave. @threadsafe
void write_line(std::string line);

/// Sends every later line of write_line to `sink` instead of standard output
/// (a cluster node forwards its actors' lines to the program's home). Set
/// before any actor runs. The sink is called on the writing thread.
void set_line_sink(std::function<void(std::string)> sink);

/// Writes text at once, after everything buffered (the driver's own lines).
/// @threadsafe
void write_now(std::string_view text);

/// Writes out everything buffered. @threadsafe
void flush();

/// Serves standard output on the calling thread until `finished` is set (and
/// wake() called): writes buffered lines out within a short delay while
/// actors compute, and on SIGTERM, SIGINT or SIGHUP writes out what is
/// buffered and ends the process by that signal. The thread that runs a
/// program calls it while it waits for the program's end, so that no thread
/// exists for this alone. One thread serves at a time; a second caller only
/// flushes now and then until its flag is set. With `on_quit`, SIGQUIT calls
/// it on this thread (as often as the signal comes) and ends nothing.
void serve(const std::atomic<bool>& finished, const std::function<void()>& on_quit = {});

/// Makes serve() look at its flag again. @threadsafe
void wake();

/// For tests and fuzzing: while sink is set, lines go to *sink instead of
/// standard output. Set and cleared while no actor runs.
void capture_for_testing(std::string* sink);

/// Flushes, then reports the first failed write to standard output since the
/// start ("Cannot write to standard output: <os error>"), if there was one.
/// Output after a failed write is discarded, so the failure is reported once.
Status finish();

}  // namespace vorlu::output
