// Cluster mode: one program's actors spread over several machines that meet
// on a NATS server.
//
// Roles. The home is the `vorlu launch --cluster` process: it compiles the
// program, runs its main actor, draws every pid from its one counter, places
// every spawned actor, prints every line, and decides when the program is
// over. A node is a `vorlu node --cluster` process: it answers the homes that
// look for nodes, and for each run it joins starts a child process that
// validates the program's bytecode blob (as compiled products do), hosts the
// actors placed on it and forwards their output to the home. Killing that
// child drops the run's actors; the node itself keeps serving.
//
// Subjects (every part either fixed or checked by nats::valid_token):
//   vorlu.nodes                   a home looking for nodes
//   vorlu.node.<name>             a node's own: the start of a run
//   vorlu.run.<run>.hello         a run's start: nodes answer here
//   vorlu.run.<run>.n.<to>.<from> records from member <from> to member <to>
//                                 (the home is member 0)
//   vorlu.run.<run>.all           the home to every node of the run
//
// Termination detection (the deadlock rule across machines): Mattern's
// four-counter method. Every member counts the records that create work
// (messages and actor starts) that it sent to and received from each other
// member. When a member has nothing running or queued it tells the home,
// which then asks every member for its counts and whether it is idle; when
// two consecutive rounds find every member idle, and the same totals with
// every record sent also received, no work exists or is in flight anywhere:
// the parked actors are terminated, oldest park first, with the deadlock line.
#pragma once

#include <string>

#include "runtime/chunk.hpp"
#include "runtime/result.hpp"

namespace vorlu::cluster {

struct Settings {
  std::string url;   // nats://[user:password@]host:port or tls://…
  std::string name;  // a node's name; default: host name and process id
};

/// Runs a compiled program with its home here. An error text when the
/// cluster cannot be joined or is lost; the program's own outcome otherwise.
Status run_home(const Settings& settings, CompiledProgram program);

/// Joins the cluster as a node and serves runs until SIGTERM or SIGINT;
/// returns the exit status.
int run_node(const Settings& settings);

/// The child process a node starts for one run (reads its orders from the
/// environment and the blob from standard input); returns the exit status.
int host_run();

}  // namespace vorlu::cluster
