// Cluster mode (see cluster.hpp): the home, the node and the process that
// hosts one run on a node.
#include "cluster/cluster.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "cluster/nats_client.hpp"
#include "cluster/wire.hpp"
#include "host/output.hpp"
#include "host/system.hpp"
#include "runtime/cluster_port.hpp"
#include "runtime/os.hpp"
#include "runtime/program_image.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/serialize.hpp"
#include "runtime/vm.hpp"

namespace vorlu::cluster {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using wire::Kind;

namespace {

/// How often members tell each other they are alive, and how long a silence
/// means a member is gone (longer than a server restart usually takes).
constexpr auto kBeatEvery = 250ms;
// Sixteen beat periods: a member is counted lost only after this many beats in a row go unheard.
constexpr auto kLostAfter = 4000ms;
/// How long the home listens for nodes, and waits for them to take the program.
constexpr auto kDiscovery = 500ms;
// Discovery stops once no new node has answered for this long, even before kDiscovery runs out.
constexpr auto kDiscoveryQuiet = 40ms;
// The bound on waiting for every node's Ready record after the program is sent.
constexpr auto kJoinTimeout = 10s;
/// The reconnect window of every connection.
constexpr auto kReconnectWindow = 4000ms;

// Member index 0 is always the home; nodes are numbered 1 to members-1 in the order gather_nodes
// sorts them.
constexpr uint32_t kHome = 0;

std::string run_prefix(const std::string& run) { return "vorlu.run." + run; }

// The receiver comes before the sender. For example, run "ab", to 2, from 0 gives
// "vorlu.run.ab.n.2.0". Members subscribe to ".n.<self>.*", and sender_of reads the last token.
std::string member_subject(const std::string& run, uint32_t to, uint32_t from) {
  return run_prefix(run) + ".n." + std::to_string(to) + "." + std::to_string(from);
}

/// Fresh random run id: 16 hexadecimal digits.
std::string new_run_id() {
  std::random_device rd;
  // The first 32-bit draw fills the high half and the second is XORed into the low half, giving 64
  // random bits.
  uint64_t v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  char buf[17];
  // %016llx zero-pads to 16 digits; the 17th byte holds the terminator.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

/// One standard-error line, written whole.
void write_error_line(const std::string& line) {
  // Line and newline go out in one fwrite call, not two.
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

// Parses the URL. When VORLU_CLUSTER_CREDS is set and not empty, it applies that credentials file
// too. An error from either step becomes the result.
Result<nats::Endpoint> endpoint_for(const Settings& settings) {
  auto e = nats::parse_url(settings.url);
  if (!e) return std::unexpected("bad cluster URL '" + settings.url + "': " + e.error());
  if (const char* creds = std::getenv("VORLU_CLUSTER_CREDS"); creds && *creds) {
    if (auto ok = nats::apply_credentials_file(*e, creds); !ok) return std::unexpected(ok.error());
  }
  return e;
}

/// The member a pid lives on, for pids below 2^32: a two-level table of
/// atomics, so that a send reads it without a lock.
class Placement {
 public:
  // kUnknown marks a pid with no recorded member, so member indexes must stay below 0xFFFF.
  // gather_nodes caps the node count, and run_node and host_run reject larger member counts.
  static constexpr uint16_t kUnknown = 0xFFFF;
  ~Placement() {
    // Entries for chunks never created are null, and delete[] of null does nothing.
    for (auto& c : chunks_) delete[] c.load();
  }
  // Pids at or above 2^32 are ignored. The top 16 of the low 32 bits pick the chunk and the bottom
  // 16 the slot. For example, pid 0x12345 goes to chunk 1, slot 0x2345.
  void set(uint64_t pid, uint32_t member) {
    if (pid >> 32) return;
    std::atomic<uint16_t>* chunk = chunks_[pid >> 16].load(std::memory_order_acquire);
    // The lock-free load finds an existing chunk without locking. Under grow_ the pointer is
    // loaded again, so two threads racing for one chunk allocate only once.
    if (!chunk) {
      std::lock_guard g(grow_);
      chunk = chunks_[pid >> 16].load();
      if (!chunk) {
        chunk = new std::atomic<uint16_t>[1 << 16];
        // Every slot is set to kUnknown before the release store publishes the chunk, so a reader
        // that sees the pointer also sees initialized slots.
        for (size_t i = 0; i < (1 << 16); ++i) chunk[i].store(kUnknown, std::memory_order_relaxed);
        chunks_[pid >> 16].store(chunk, std::memory_order_release);
      }
    }
    // The member index is narrowed to 16 bits; callers keep it below kUnknown.
    chunk[pid & 0xFFFF].store(static_cast<uint16_t>(member), std::memory_order_release);
  }
  uint16_t get(uint64_t pid) const {
    if (pid >> 32) return kUnknown;
    std::atomic<uint16_t>* chunk = chunks_[pid >> 16].load(std::memory_order_acquire);
    // A chunk that was never created reads as kUnknown for all of its 65536 pids.
    return chunk ? chunk[pid & 0xFFFF].load(std::memory_order_acquire) : kUnknown;
  }

 private:
  std::mutex grow_;
  // 65536 lazily created chunks of 65536 slots each cover every pid below 2^32.
  std::atomic<std::atomic<uint16_t>*> chunks_[1 << 16] = {};
};

/// What home and hosted runs share: the connection, the member's place in the
/// run, the counts of the termination detection and the placement table.
class Member : public ClusterPort {
 public:
  // One send counter and one receive counter per member. subjects_[to] is built once so that send
  // does not format a subject per message.
  Member(std::string run, uint32_t self, uint32_t members)
      : run_(std::move(run)), self_(self), members_(members), sent_(members), received_(members) {
    for (uint32_t to = 0; to < members; ++to) subjects_.push_back(member_subject(run_, to, self_));
  }

  void send(uint64_t pid, MessagePayload message) override {
    uint32_t where = locate(pid);
    // Returns without publishing for a pid located here, for an out-of-range index, or for a
    // member the subclass calls unreachable.
    if (where == self_ || where >= members_ || !reachable(where)) return;
    std::string rec;
    wire::Writer(rec).kind(Kind::Message).u64(pid).value(message);
    // The counter rises before publishing. The receiver's received_ counter for this member is the
    // other half of the pair that termination detection sums.
    sent_[where].fetch_add(1);
    (void)client_->publish_batched(subjects_[where], rec);
  }

 protected:
  /// Where to send for a pid that is not here.
  virtual uint32_t locate(uint64_t pid) const = 0;
  virtual bool reachable(uint32_t member) const = 0;

  /// A record from another member that every member handles alike; false
  /// when it is not one of those.
  bool handle_common(Kind kind, wire::Reader& r, uint32_t from) {
    // Kinds here come from any member; on_records of Home and Hosted handles the rest only after
    // this returns false.
    switch (kind) {
      case Kind::Message: {
        uint64_t pid = r.u64();
        MessagePayload v = r.value();
        // A truncated Message is consumed as handled, but it is neither delivered nor counted.
        if (r.failed()) return true;
        scheduler_->deliver(pid, std::move(v));
        // Counted only after delivery, so a received count never runs ahead of what the scheduler
        // has been given.
        received_[from].fetch_add(1);
        return true;
      }
      case Kind::Placed: {
        uint64_t pid = r.u64();
        uint32_t member = r.u32();
        // A placement naming a member index out of range is dropped, keeping the table within
        // kUnknown.
        if (!r.failed() && member < members_) placement_.set(pid, member);
        return true;
      }
      default: return false;
    }
  }

  /// This member's report for a probe round.
  std::string report(uint64_t round, bool with_parked) {
    // Layout: kind, round, idle byte, member count, a sent/received pair per member, then the
    // number of parked entries and (parked_at, pid) pairs. take_report reads the same order.
    std::string rec;
    wire::Writer w(rec);
    bool idle = scheduler_->busy() == 0;
    w.kind(Kind::Report).u64(round).u8(idle ? 1 : 0).u32(members_);
    for (uint32_t i = 0; i < members_; ++i) w.u64(sent_[i].load()).u64(received_[i].load());
    std::vector<std::pair<uint64_t, uint64_t>> parked;
    // Parked actors are listed only when asked, which terminate_parked does on its confirming
    // round.
    if (with_parked) parked = scheduler_->parked();
    w.u32(static_cast<uint32_t>(parked.size()));
    for (auto [at, pid] : parked) w.u64(at).u64(pid);
    return rec;
  }

  /// The member index in a subject "vorlu.run.<run>.n.<to>.<from>".
  uint32_t sender_of(std::string_view subject) const {
    // Reads the digits after the last dot. A non-digit, or a value above members_, yields
    // members_, which callers reject. For example, "vorlu.run.ab.n.0.3" gives 3.
    size_t dot = subject.rfind('.');
    uint32_t from = 0;
    for (char c : subject.substr(dot + 1)) {
      if (c < '0' || c > '9') return members_;
      from = from * 10 + static_cast<uint32_t>(c - '0');
      // Stopping as soon as the value passes members_ keeps a long run of digits from overflowing.
      if (from > members_) return members_;
    }
    return from;
  }

  std::string run_;
  uint32_t self_, members_;
  std::vector<std::string> subjects_;  // to each member, from this one
  // Index i counts records sent to member i and received from member i.
  std::vector<std::atomic<uint64_t>> sent_, received_;
  Placement placement_;
  std::unique_ptr<nats::Client> client_;
  // Set to the scheduler by Home::run and Hosted::serve before any subscription can deliver
  // records; Home::run clears it once the client is gone.
  Scheduler* scheduler_ = nullptr;
};

// -- the home -----------------------------------------------------------------

struct Peer {
  std::string name;
  // From the node's Here record, raised to at least 1 so it can divide a load.
  uint32_t processors = 1;
  // Set only when the node's Ready carried an empty reason; lose clears it, and it never returns
  // to true.
  bool alive = false;
  // Milliseconds of now_ms at the last record from this node. It is atomic because the client's
  // reader thread writes it while beat_loop reads it.
  std::atomic<int64_t> last_beat{0};
  std::set<uint64_t> hosted;  // live actors placed there, under Home::lock_
};

// One member's answer to a probe round, as take_report decodes it.
struct ProbeReport {
  bool idle = false;
  std::vector<std::pair<uint64_t, uint64_t>> counts;  // sent to, received from each member
  std::vector<std::pair<uint64_t, uint64_t>> parked;  // (parked_at, pid)
};

class Home final : public Member {
 public:
  // The home is member 0, so the member count is the node count plus one.
  Home(std::string run, std::vector<std::unique_ptr<Peer>> peers, std::unique_ptr<nats::Client> client)
      : Member(std::move(run), kHome, static_cast<uint32_t>(peers.size() + 1)), peers_(std::move(peers)) {
    client_ = std::move(client);
    const char* placement = std::getenv("VORLU_PLACEMENT");
    // Only the exact value "spread" switches placement to round-robin.
    spread_ = placement && std::string_view(placement) == "spread";
  }

  Result<uint64_t> spawn(const std::string& function, std::vector<MessagePayload> args) override {
    return place(function, std::move(args));
  }
  void error_line(std::string line) override { write_error_line(line); }
  // An actor of the home ending lowers the load that choose compares.
  void ended(uint64_t) override { home_hosted_.fetch_sub(1); }
  // The scheduler's notice that the home has gone quiet wakes detect_loop.
  void quiet() override { trigger(); }

  /// Runs the program; every node that took it is a member.
  Status run(CompiledProgram program) {
    // The scheduler is attached before the subscription below, because records arriving on it are
    // handed straight to scheduler_.
    auto scheduler = Scheduler::create(std::move(program));
    scheduler_ = scheduler.get();
    scheduler->attach_cluster(this);
    // Every subject addressed to member 0, from any sender.
    client_->subscribe(run_prefix(run_) + ".n.0.*", [this](std::string_view subject, std::string_view, std::string_view payload) {
      on_records(sender_of(subject), payload);
    });
    if (auto ok = client_->ping(); !ok) {
      client_.reset();  // its reader thread calls into this home and the scheduler
      return std::unexpected(ok.error());
    }
    // Every clock starts now, so the time spent gathering nodes is not counted as their silence.
    for (auto& p : peers_) p->last_beat.store(now_ms());
    std::thread beats([this] { beat_loop(); });
    std::thread detector([this] { detect_loop(); });
    // Blocks until the program completes, with beat_loop and detect_loop running alongside.
    Status result = scheduler->run_to_completion();
    {
      // stopping_ is set under lock_ and then broadcast, so both loops, which wait on changed_,
      // wake and leave before the joins.
      std::lock_guard g(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    beats.join();
    detector.join();
    std::string over;
    // RunOver on ".all" ends every hosting process. The ping, bounded by 2 s, gives the server
    // time to take it before the client closes.
    wire::Writer(over).kind(Kind::RunOver);
    (void)client_->publish(run_prefix(run_) + ".all", over);
    (void)client_->ping(2s);
    // Records may still arrive until the client's reader thread is joined, and
    // they reach the scheduler and this home's tables: stop it before either goes.
    client_.reset();
    scheduler_ = nullptr;
    scheduler.reset();
    return result;
  }

 private:
  // A steady-clock reading used only to measure intervals between beats, never as a date.
  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  }

  uint32_t locate(uint64_t pid) const override {
    uint16_t where = placement_.get(pid);
    // A pid never placed is taken to be the home's own.
    return where == Placement::kUnknown ? self_ : where;
  }
  // The home is always reachable; node i maps to peers_[i-1].
  bool reachable(uint32_t member) const override { return member == kHome || peers_[member - 1]->alive; }

  /// Draws the pid, picks a member and starts the actor there.
  Result<uint64_t> place(const std::string& function, std::vector<MessagePayload> args) {
    // On the home, placement is recorded and the load counted before the actor starts, so sends to
    // it already find it. A failed start takes the count back.
    uint32_t where = choose();
    uint64_t pid = scheduler_->draw_pid();
    if (where == kHome) {
      placement_.set(pid, kHome);
      home_hosted_.fetch_add(1);
      if (!scheduler_->start_actor(pid, function, std::move(args))) home_hosted_.fetch_sub(1);
      return pid;
    }
    // Tells the scheduler an actor lives elsewhere; remote_ended, from an Ended record or from
    // lose, balances it.
    scheduler_->remote_started();
    placement_.set(pid, where);
    {
      std::lock_guard g(lock_);
      // The pid goes into the node's hosted set under lock_, so lose can end it if the node is
      // lost.
      peers_[where - 1]->hosted.insert(pid);
    }
    std::string placed, start;
    // Placed goes to every member on ".all" so each can route to the pid. Start goes only to the
    // chosen node. sent_ counts only the Start, which the node counts in received_[kHome] once it
    // arrives.
    wire::Writer(placed).kind(Kind::Placed).u64(pid).u32(where);
    wire::Writer(start).kind(Kind::Start).u64(pid).text(function).values(args);
    (void)client_->publish_batched(run_prefix(run_) + ".all", placed);
    sent_[where].fetch_add(1);
    (void)client_->publish_batched(subjects_[where], start);
    return pid;
  }

  /// Round-robin over the nodes under VORLU_PLACEMENT=spread; otherwise the
  /// member with the fewest actors per processor (the home counts too).
  uint32_t choose() {
    // lock_ protects each peer's alive flag and hosted set, which are both read below.
    std::lock_guard g(lock_);
    std::vector<uint32_t> alive;
    for (uint32_t i = 1; i < members_; ++i)
      if (peers_[i - 1]->alive) alive.push_back(i);
    if (alive.empty()) return kHome;
    // rr_ only grows; its remainder picks the next live node, and the list shrinks as nodes are
    // lost.
    if (spread_) return alive[rr_++ % alive.size()];
    uint32_t best = kHome;
    // Load is actors per processor, with the home as the first candidate. Only a strictly lower
    // load wins: home at 3 of 4 is 0.75, a node with 1 actor on 2 processors is 0.5, so the node
    // is picked.
    double best_load = static_cast<double>(home_hosted_.load()) / static_cast<double>(home_processors_);
    for (uint32_t i : alive) {
      const Peer& p = *peers_[i - 1];
      double load = static_cast<double>(p.hosted.size()) / static_cast<double>(std::max<uint32_t>(1, p.processors));
      if (load < best_load) {
        best = i;
        best_load = load;
      }
    }
    return best;
  }

  void on_records(uint32_t from, std::string_view payload) {
    // Records that claim to come from the home, or that carry an index out of range, are ignored.
    if (from == kHome || from >= members_) return;
    Peer& peer = *peers_[from - 1];
    // Any record, not only a Beat, counts as a sign of life.
    peer.last_beat.store(now_ms());
    wire::Reader r(payload);
    // A batched payload may carry several records in a row.
    while (!r.at_end()) {
      Kind kind = r.kind();
      if (handle_common(kind, r, from)) continue;
      switch (kind) {
        case Kind::Spawn: {
          uint64_t ticket = r.u64();
          std::string function = r.text();
          auto args = r.values();
          if (r.failed()) break;
          auto pid = place(function, std::move(args));
          std::string reply;
          // The reply carries the node's ticket so its waiting spawn can match it. The pid is 0
          // when place returns an error.
          wire::Writer(reply).kind(Kind::SpawnReply).u64(ticket).u64(pid ? *pid : 0);
          (void)client_->publish_batched(subjects_[from], reply);
          break;
        }
        case Kind::Out: {
          std::string line = r.text();
          if (!r.failed()) output::write_line(std::move(line));
          break;
        }
        case Kind::Err: {
          std::string line = r.text();
          if (!r.failed()) {
            flush_transmit_output();
            write_error_line(line);
          }
          break;
        }
        case Kind::Ended: {
          uint64_t pid = r.u64();
          if (r.failed()) break;
          bool was_hosted;
          {
            std::lock_guard g(lock_);
            // erase returns 1 only if the pid was still listed, so an Ended after lose has already
            // swapped the set out does not call remote_ended twice.
            was_hosted = peer.hosted.erase(pid) == 1;
          }
          if (was_hosted) scheduler_->remote_ended();
          break;
        }
        case Kind::Quiet: trigger(); break;
        case Kind::Report: take_report(from, r); break;
        case Kind::Beat: break;
        default: return;  // not a record a node sends: the rest is not trusted
      }
      // After a failed read the position in the payload is unknown, so the rest is dropped.
      if (r.failed()) return;
    }
  }

  void take_report(uint32_t from, wire::Reader& r) {
    uint64_t round = r.u64();
    ProbeReport rep;
    rep.idle = r.u8() == 1;
    uint32_t n = r.u32();
    // A report built for another member count cannot be paired with this home's members and is
    // dropped.
    if (n != members_) return;
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t s = r.u64(), v = r.u64();
      rep.counts.emplace_back(s, v);
    }
    uint32_t m = r.u32();
    // The loop stops at the first failed read, so a truncated report is never taken.
    for (uint32_t i = 0; i < m && !r.failed(); ++i) {
      uint64_t at = r.u64(), pid = r.u64();
      rep.parked.emplace_back(at, pid);
    }
    if (r.failed()) return;
    std::lock_guard g(lock_);
    // A late answer to an earlier round is ignored and cannot mix into the current one.
    if (round != round_) return;
    reports_[from] = std::move(rep);
    changed_.notify_all();
  }

  void trigger() {
    std::lock_guard g(lock_);
    triggered_ = true;
    changed_.notify_all();
  }

  /// Heartbeats to the nodes; a node silent too long is lost: each actor it
  /// hosted ends with a runtime error naming it.
  void beat_loop() {
    std::string beat;
    wire::Writer(beat).kind(Kind::Beat);
    std::unique_lock g(lock_);
    while (!stopping_) {
      // The wait ends after a beat period, or earlier when stopping_ is broadcast.
      changed_.wait_for(g, kBeatEvery);
      if (stopping_) break;
      // lock_ is released for the publish and the scan, since lose takes it itself.
      g.unlock();
      (void)client_->publish(run_prefix(run_) + ".all", beat);
      int64_t now = now_ms();
      // While the home itself is cut off, the nodes' silence is not theirs.
      bool cut_off = !client_->connected();
      for (uint32_t i = 1; i < members_; ++i) {
        Peer& p = *peers_[i - 1];
        // Refreshing every clock while cut off means reconnecting does not count the outage
        // against the nodes.
        if (cut_off) p.last_beat.store(now);
        else if (p.alive && now - p.last_beat.load() > kLostAfter.count()) lose(i);
      }
      g.lock();
    }
  }

  // Only the first call for a member acts, because alive is checked and cleared under lock_. The
  // hosted set is swapped out so the error lines are written outside the lock.
  void lose(uint32_t member) {
    Peer& p = *peers_[member - 1];
    std::set<uint64_t> hosted;
    {
      std::lock_guard g(lock_);
      if (!p.alive) return;
      p.alive = false;
      hosted.swap(p.hosted);
      // A detection round follows, so the ended actors are taken into account.
      triggered_ = true;
    }
    flush_transmit_output();
    for (uint64_t pid : hosted) {
      // Each actor the node hosted gets one error line and one remote_ended.
      write_error_line("[Vorlu] actor " + std::to_string(pid) + " runtime error: node '" + p.name + "' lost");
      scheduler_->remote_ended();
    }
    changed_.notify_all();
  }

  /// One probe round: every live member's report (the home's own included),
  /// or nullopt when a member did not answer in time.
  std::optional<std::map<uint32_t, ProbeReport>> probe(bool with_parked) {
    std::unique_lock g(lock_);
    // Raising round_ makes take_report reject answers to any earlier probe.
    uint64_t round = ++round_;
    reports_.clear();
    // The nodes alive when the round starts; one lost during the wait is no longer awaited.
    std::vector<uint32_t> expected;
    for (uint32_t i = 1; i < members_; ++i)
      if (peers_[i - 1]->alive) expected.push_back(i);
    g.unlock();
    std::string probe;
    wire::Writer(probe).kind(Kind::Probe).u64(round).u8(with_parked ? 1 : 0);
    // No probe is published when no node is alive; the home's own report then settles the round.
    if (!expected.empty()) (void)client_->publish(run_prefix(run_) + ".all", probe);
    std::string own = report(round, with_parked);
    wire::Reader r(own);
    // Skips the kind so take_report starts at the round, as it does for records from on_records.
    r.kind();
    take_report(kHome, r);
    g.lock();
    // Waits up to 2 s for every expected live node. A timeout, or stopping, gives nullopt.
    bool complete = changed_.wait_for(g, 2s, [&] {
      if (stopping_) return true;
      for (uint32_t i : expected)
        if (peers_[i - 1]->alive && !reports_.count(i)) return false;
      return true;
    });
    if (!complete || stopping_) return std::nullopt;
    return reports_;
  }

  /// Detection rounds whenever a member has gone quiet (and now and then
  /// while the home is idle, in case a notice was missed).
  void detect_loop() {
    std::unique_lock g(lock_);
    while (!stopping_) {
      // The 500 ms timeout gives periodic rounds without any notice. triggered_ is cleared before
      // detect runs, so a notice during it starts another pass.
      changed_.wait_for(g, 500ms, [&] { return triggered_ || stopping_; });
      if (stopping_) break;
      triggered_ = false;
      g.unlock();
      // No round while the home's own scheduler is busy.
      if (scheduler_->busy() == 0) detect();
      g.lock();
    }
  }

  // Termination needs every live member idle, total sent equal to total received, and the same
  // totals in two rounds in a row. For example, (10,9), then (10,10), then (10,10) passes on the
  // third round.
  void detect() {
    std::optional<std::pair<uint64_t, uint64_t>> previous;
    for (int rounds = 0; rounds < 1000; ++rounds) {
      auto reports = probe(false);
      if (!reports) return;
      auto totals = idle_totals(*reports);
      // Returns from the whole detection when any live member is busy.
      if (!totals) return;  // someone is working: a later notice starts again
      if (totals->first == totals->second && previous == totals) {
        terminate_parked(*totals);
        return;
      }
      previous = totals;
      std::this_thread::sleep_for(1ms);
    }
  }

  /// Sums of records sent and received between live members when every live
  /// member is idle; nullopt when one is not.
  std::optional<std::pair<uint64_t, uint64_t>> idle_totals(const std::map<uint32_t, ProbeReport>& reports) {
    // The home is always live. Counts to and from lost members are left out, so they cannot keep
    // the totals apart.
    std::vector<bool> live(members_, false);
    live[kHome] = true;
    {
      std::lock_guard g(lock_);
      for (uint32_t i = 1; i < members_; ++i) live[i] = peers_[i - 1]->alive;
    }
    uint64_t sent = 0, received = 0;
    for (auto& [member, rep] : reports) {
      if (!live[member]) continue;
      if (!rep.idle) return std::nullopt;
      for (uint32_t j = 0; j < members_; ++j) {
        if (!live[j]) continue;
        sent += rep.counts[j].first;
        received += rep.counts[j].second;
      }
    }
    return std::make_pair(sent, received);
  }

  void terminate_parked(std::pair<uint64_t, uint64_t> totals) {
    auto reports = probe(true);
    if (!reports) return;
    // One last round with parked lists must show the very totals that passed, or nothing is ended.
    if (idle_totals(*reports) != totals) return;  // something moved after all
    struct Stuck {
      uint64_t at, pid;
      uint32_t member;
    };
    std::vector<Stuck> stuck;
    for (auto& [member, rep] : *reports)
      for (auto [at, pid] : rep.parked) stuck.push_back({at, pid, member});
    // Stuck actors from all members are ordered by parked_at, oldest first.
    std::sort(stuck.begin(), stuck.end(), [](const Stuck& a, const Stuck& b) { return a.at < b.at; });
    flush_transmit_output();
    for (const Stuck& s : stuck) {
      write_error_line("[Vorlu] actor " + std::to_string(s.pid) +
                       " deadlocked: receive blocked with no system progress for " + std::to_string(DEADLOCK_LIMIT) +
                       " cycles. Terminating.");
      if (s.member == kHome) {
        // The home ends its own actors directly; a node receives a Terminate record instead.
        scheduler_->terminate(s.pid);
      } else {
        std::string rec;
        wire::Writer(rec).kind(Kind::Terminate).u64(s.pid);
        (void)client_->publish_batched(subjects_[s.member], rec);
      }
    }
  }

  std::vector<std::unique_ptr<Peer>> peers_;
  bool spread_ = false;
  uint64_t rr_ = 0;
  std::atomic<uint64_t> home_hosted_{1};  // the main actor
  // Four processors are assumed when the count is unavailable.
  uint32_t home_processors_ = static_cast<uint32_t>(os::available_processors().value_or(4));

  // Guards stopping_, triggered_, round_, reports_, and each peer's alive flag and hosted set.
  std::mutex lock_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool triggered_ = false;
  uint64_t round_ = 0;
  std::map<uint32_t, ProbeReport> reports_;
};

/// Finds the nodes and gives them the program; the peers that took it.
Result<std::vector<std::unique_ptr<Peer>>> gather_nodes(nats::Client& client, const std::string& run,
                                                        const std::string& blob) {
  // Shared with the subscription callback on the client's reader thread. found may list one name
  // more than once.
  struct Gathering {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::string, uint32_t>> found;
    std::map<uint32_t, std::string> ready;
  } g;
  // Here records add a name that passes valid_token, with at least 1 processor. A Ready record
  // carries a node index and a reason, where an empty reason means accepted.
  uint64_t sid = client.subscribe(run_prefix(run) + ".hello", [&g](std::string_view, std::string_view, std::string_view payload) {
    wire::Reader r(payload);
    Kind kind = r.kind();
    std::lock_guard l(g.lock);
    if (kind == Kind::Here) {
      std::string name = r.text();
      uint32_t processors = r.u32();
      if (!r.failed() && nats::valid_token(name)) g.found.emplace_back(name, std::max<uint32_t>(1, processors));
    } else if (kind == Kind::Ready) {
      uint32_t index = r.u32();
      std::string reason = r.text();
      if (!r.failed()) g.ready.emplace(index, reason);
    }
    g.changed.notify_all();
  });
  // The ping makes sure the subscription is in place before Hello can draw answers.
  if (auto ok = client.ping(); !ok) return std::unexpected(ok.error());
  std::string hello;
  wire::Writer(hello).kind(Kind::Hello).text(run);
  if (auto ok = client.publish("vorlu.nodes", hello); !ok) return std::unexpected(ok.error());
  {
    // Nodes answer within a few milliseconds: listen until none has for a
    // while, within the bound.
    auto give_up = Clock::now() + kDiscovery;
    std::unique_lock l(g.lock);
    size_t seen = 0;
    // Each pass waits up to kDiscoveryQuiet for a new answer. With answers at 3 ms and 10 ms and
    // then none, discovery ends near 50 ms.
    do {
      seen = g.found.size();
      g.changed.wait_until(l, std::min(give_up, Clock::now() + kDiscoveryQuiet), [&] { return g.found.size() != seen; });
    } while (g.found.size() != seen && Clock::now() < give_up);
  }

  std::vector<std::pair<std::string, uint32_t>> found;
  {
    std::lock_guard l(g.lock);
    found = g.found;
  }
  // Sorting by name and then processors keeps, of duplicate names, the answer with the fewest
  // processors.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              found.end());
  // Caps the nodes at 0xFFFD, so members is at most 0xFFFE and every index stays below kUnknown.
  if (found.size() >= Placement::kUnknown - 1) found.resize(Placement::kUnknown - 2);
  uint32_t members = static_cast<uint32_t>(found.size() + 1);
  for (uint32_t i = 0; i < found.size(); ++i) {
    std::string join;
    // Each node learns its 1-based index, the member count and the program blob. The size check
    // runs before anything is published to that node.
    wire::Writer(join).kind(Kind::Join).text(run).u32(i + 1).u32(members).text(blob);
    if (join.size() > client.max_payload())
      return std::unexpected("the program's bytecode (" + std::to_string(blob.size()) +
                             " bytes) exceeds the server's message limit of " + std::to_string(client.max_payload()));
    if (auto ok = client.publish("vorlu.node." + found[i].first, join); !ok) return std::unexpected(ok.error());
  }
  std::unique_lock l(g.lock);
  // Waits until Ready records for as many indexes as there are nodes have arrived, or kJoinTimeout
  // passes.
  g.changed.wait_for(l, kJoinTimeout, [&] { return g.ready.size() >= found.size(); });
  std::vector<std::unique_ptr<Peer>> peers;
  for (uint32_t i = 0; i < found.size(); ++i) {
    auto p = std::make_unique<Peer>();
    p->name = found[i].first;
    p->processors = found[i].second;
    auto it = g.ready.find(i + 1);
    // Nodes that refused or stayed silent remain as dead peers, so peer indexes keep matching the
    // indexes sent in Join.
    p->alive = it != g.ready.end() && it->second.empty();
    if (it == g.ready.end()) write_error_line("[Vorlu] cluster: node '" + p->name + "' did not take the program");
    else if (!it->second.empty())
      write_error_line("[Vorlu] cluster: node '" + p->name + "' refused the program: " + it->second);
    peers.push_back(std::move(p));
  }
  l.unlock();
  client.unsubscribe(sid);
  return peers;
}

// -- hosting a run on a node --------------------------------------------------

class Hosted final : public Member {
 public:
  // A node's side of the run, created only by host_run.
  Hosted(std::string run, uint32_t self, uint32_t members) : Member(std::move(run), self, members) {}

  // Tickets are drawn under lock_, and the Spawn goes to the home. The wait lasts until the home's
  // SpawnReply with this ticket arrives, or until over_.
  Result<uint64_t> spawn(const std::string& function, std::vector<MessagePayload> args) override {
    std::unique_lock g(lock_);
    uint64_t ticket = ++next_ticket_;
    g.unlock();
    std::string rec;
    wire::Writer(rec).kind(Kind::Spawn).u64(ticket).text(function).values(args);
    if (auto ok = client_->publish_batched(subjects_[kHome], rec); !ok) return std::unexpected("spawn: " + ok.error());
    g.lock();
    changed_.wait(g, [&] { return replies_.count(ticket) || over_; });
    if (over_) return std::unexpected(std::string("spawn: the home of this run is gone"));
    // The reply is taken out of replies_ so the map holds only answers still waited for.
    uint64_t pid = replies_[ticket];
    replies_.erase(ticket);
    return pid;
  }
  void error_line(std::string line) override { forward(Kind::Err, line); }
  // The home removes the pid from this node's hosted set and balances its remote count.
  void ended(uint64_t pid) override {
    std::string rec;
    wire::Writer(rec).kind(Kind::Ended).u64(pid);
    (void)client_->publish_batched(subjects_[kHome], rec);
  }
  void quiet() override {
    std::string rec;
    wire::Writer(rec).kind(Kind::Quiet);
    (void)client_->publish_batched(subjects_[kHome], rec);
  }

  void forward(Kind kind, const std::string& line) {
    std::string rec;
    wire::Writer(rec).kind(kind).text(line);
    (void)client_->publish_batched(subjects_[kHome], rec);
  }

  // If the connection is lost beyond the reconnect window, on_lost ends the process with status 1.
  int serve(const nats::Endpoint& endpoint, const std::string& name, CompiledProgram program) {
    nats::Options o;
    o.endpoint = endpoint;
    o.name = "vorlu-node-" + name;
    o.reconnect_window = kReconnectWindow;
    o.on_lost = [](const std::string&) { std::_Exit(1); };
    auto client = nats::Client::connect(o);
    if (!client) return 1;
    client_ = std::move(*client);
    auto scheduler = Scheduler::create(std::move(program));
    scheduler_ = scheduler.get();
    // The scheduler and the subscriptions are in place, and the ping confirms them, before Ready
    // is sent. This way a Start that follows Ready finds them.
    scheduler->attach_cluster(this);
    // Output lines from this node's actors go to the home as Out records.
    output::set_line_sink([this](std::string line) { forward(Kind::Out, line); });
    client_->subscribe(run_prefix(run_) + ".n." + std::to_string(self_) + ".*",
                       [this](std::string_view subject, std::string_view, std::string_view payload) {
                         on_records(sender_of(subject), payload);
                       });
    // Records on ".all" come only from the home: Placed, Beat, Probe and RunOver.
    client_->subscribe(run_prefix(run_) + ".all", [this](std::string_view, std::string_view, std::string_view payload) {
      on_records(kHome, payload);
    });
    // The home's silence is measured from here.
    last_home_ = Clock::now();
    // Called before Ready, so the scheduler is hosting before any Start can arrive.
    scheduler->begin_hosting();
    if (!client_->ping()) return 1;
    std::string ready;
    wire::Writer(ready).kind(Kind::Ready).u32(self_).text("");
    (void)client_->publish(run_prefix(run_) + ".hello", ready);

    std::string beat;
    wire::Writer(beat).kind(Kind::Beat);
    std::unique_lock g(lock_);
    while (!over_) {
      changed_.wait_for(g, kBeatEvery);
      // The loop ends on RunOver, or when the home has been silent longer than kLostAfter.
      if (over_ || Clock::now() - last_home_ > kLostAfter) break;
      g.unlock();
      (void)client_->publish_batched(subjects_[kHome], beat);
      g.lock();
    }
    // Broadcast so that any spawn still waiting returns its "home is gone" error.
    over_ = true;
    changed_.notify_all();
    g.unlock();
    (void)client_->ping(1s);
    // Actors may still be running: the process ends without waiting for them.
    std::fflush(nullptr);
    std::_Exit(0);
  }

 private:
  uint32_t locate(uint64_t pid) const override {
    uint16_t where = placement_.get(pid);
    // A pid not known here is sent to the home, which routes it on.
    return where == Placement::kUnknown ? kHome : where;
  }
  // Nodes do not track each other's liveness, so every member counts as reachable.
  bool reachable(uint32_t) const override { return true; }

  void on_records(uint32_t from, std::string_view payload) {
    if (from >= members_) return;
    if (from == kHome) {
      std::lock_guard g(lock_);
      // Any record from the home, Beat included, resets the silence clock.
      last_home_ = Clock::now();
    }
    wire::Reader r(payload);
    while (!r.at_end()) {
      Kind kind = r.kind();
      if (handle_common(kind, r, from)) continue;
      // Records from other nodes may carry only common kinds; anything else ends processing of the
      // payload.
      if (from != kHome) return;  // only the home gives orders
      switch (kind) {
        case Kind::Start: {
          uint64_t pid = r.u64();
          std::string function = r.text();
          auto args = r.values();
          if (r.failed()) return;
          // Placement is recorded before the start so local sends find it. A failed start is
          // reported as Ended so the home's remote count balances.
          placement_.set(pid, self_);
          if (!scheduler_->start_actor(pid, function, std::move(args))) ended(pid);
          // Counts the Start the home counted in sent_[self], keeping the pair equal for
          // termination detection.
          received_[kHome].fetch_add(1);
          break;
        }
        case Kind::SpawnReply: {
          uint64_t ticket = r.u64(), pid = r.u64();
          if (r.failed()) return;
          std::lock_guard g(lock_);
          replies_[ticket] = pid;
          changed_.notify_all();
          break;
        }
        case Kind::Terminate: {
          uint64_t pid = r.u64();
          if (!r.failed()) scheduler_->terminate(pid);
          break;
        }
        case Kind::Probe: {
          uint64_t round = r.u64();
          bool with_parked = r.u8() == 1;
          if (r.failed()) return;
          (void)client_->publish_batched(subjects_[kHome], report(round, with_parked));
          break;
        }
        case Kind::RunOver: {
          std::lock_guard g(lock_);
          over_ = true;
          changed_.notify_all();
          // Nothing after RunOver in the same payload is handled.
          return;
        }
        case Kind::Beat: break;
        default: return;
      }
    }
  }

  // Guards next_ticket_, replies_, over_ and last_home_.
  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t next_ticket_ = 0;
  std::map<uint64_t, uint64_t> replies_;
  bool over_ = false;
  Clock::time_point last_home_;
};

// -- the node -----------------------------------------------------------------

std::atomic<bool> node_stop{false};

// Only stores an atomic flag, which the loop in run_node polls.
void on_stop_signal(int) { node_stop.store(true); }

std::string default_node_name() {
  // The buffer is zeroed and gethostname gets one byte less than its size, so a terminator always
  // remains.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string name;
  for (char c : std::string(host))
    name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '-';
  if (name.empty()) name = "node";
  // Other characters become '-', the name is cut to 40 characters, and the pid is appended so two
  // nodes on one host differ. For example, host "db.1" with pid 77 gives "db-1-77".
  name = name.substr(0, 40) + "-" + std::to_string(::getpid());
  return name;
}

/// Checks a blob as a compiled product does before it runs it.
Result<CompiledProgram> load_blob(std::string_view blob) {
  // Both deserializing and loading the program image must succeed; either error is prefixed alike.
  auto program = serialize::deserialize_blob(blob);
  if (!program) return std::unexpected("Cannot load bytecode: " + program.error());
  if (auto image = program_image::load(program->chunk); !image) return std::unexpected("Cannot load bytecode: " + image.error());
  return program;
}

/// Starts the process that hosts one run; its pid, or -1.
pid_t start_host(const std::string& url, const std::string& name, const std::string& run, uint32_t index,
                 uint32_t members, const std::string& blob) {
  int in[2];
  // O_CLOEXEC keeps both pipe ends out of any other exec. dup2 makes a copy without the flag, so
  // only descriptor 0 survives into the child's exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::setenv("VORLU_CLUSTER_URL", url.c_str(), 1);
    ::setenv("VORLU_CLUSTER_RUN", run.c_str(), 1);
    ::setenv("VORLU_CLUSTER_INDEX", std::to_string(index).c_str(), 1);
    ::setenv("VORLU_CLUSTER_MEMBERS", std::to_string(members).c_str(), 1);
    ::setenv("VORLU_CLUSTER_NAME", name.c_str(), 1);
    // Re-executes this same binary as "vorlu node --host-run", with the run's parameters passed in
    // the environment. A failed exec exits with 127.
    char self[] = "/proc/self/exe";
    char arg0[] = "vorlu", arg1[] = "node", arg2[] = "--host-run";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    ::execv(self, argv);
    ::_exit(127);
  }
  ::close(in[0]);
  // The blob goes down the pipe from a thread of its own: a large one fills it.
  std::thread([fd = in[1], blob] {
    // The thread owns a copy of blob. It retries after EINTR, continues after partial writes, and
    // closes the pipe so the child's read sees end of file.
    size_t done = 0;
    while (done < blob.size()) {
      ssize_t n = ::write(fd, blob.data() + done, blob.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }).detach();
  return pid;
}

}  // namespace

// -- entry points -------------------------------------------------------------

Status run_home(const Settings& settings, CompiledProgram program) {
  // The program is checked and serialized before connecting, so a program that cannot be shipped
  // fails before any node is contacted.
  host::connect();
  auto endpoint = endpoint_for(settings);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto check = serialize::check_storable(program);
  if (!check) return std::unexpected("the program cannot be shipped: " + check.error());
  std::string blob = serialize::serialize_blob(program);
  nats::Options o;
  o.endpoint = *endpoint;
  o.name = "vorlu-home";
  o.reconnect_window = kReconnectWindow;
  // A connection lost beyond the reconnect window ends the home process with status 1, after one
  // error line.
  o.on_lost = [](const std::string& why) {
    flush_transmit_output();
    write_error_line("[X] Cluster: " + why);
    std::fflush(nullptr);
    std::_Exit(1);
  };
  auto client = nats::Client::connect(o);
  if (!client) return std::unexpected(client.error());
  std::string run = new_run_id();
  auto peers = gather_nodes(**client, run, blob);
  if (!peers) return std::unexpected(peers.error());
  Home home(run, std::move(*peers), std::move(*client));
  return home.run(std::move(program));
}

int run_node(const Settings& settings) {
  auto endpoint = endpoint_for(settings);
  if (!endpoint) {
    write_error_line("[X] Cluster: " + endpoint.error());
    return 1;
  }
  // An empty configured name falls back to the host-and-pid name.
  std::string name = settings.name.empty() ? default_node_name() : settings.name;
  if (!nats::valid_token(name)) {
    write_error_line("[X] Cluster: bad node name '" + name + "': use 1 to 64 letters, digits, '-' or '_'");
    return 64;
  }
  nats::Options o;
  o.endpoint = *endpoint;
  o.name = "vorlu-node-" + name;
  o.reconnect_window = kReconnectWindow;
  // Losing the server makes the loop below stop; the children are then killed.
  o.on_lost = [](const std::string& why) {
    write_error_line("[X] Cluster: " + why);
    node_stop.store(true);
  };
  auto client = nats::Client::connect(o);
  if (!client) {
    write_error_line("[X] Cluster: " + client.error());
    return 1;
  }
  // SIGTERM and SIGINT only set node_stop, so cleanup happens in the loop below.
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  std::mutex lock;
  std::vector<pid_t> children;
  uint32_t processors = static_cast<uint32_t>(os::available_processors().value_or(4));
  nats::Client& c = **client;
  // Answers each run's Hello on that run's hello subject, with this node's name and processor
  // count, after checking the run id.
  c.subscribe("vorlu.nodes", [&](std::string_view, std::string_view, std::string_view payload) {
    wire::Reader r(payload);
    if (r.kind() != Kind::Hello) return;
    std::string run = r.text();
    if (r.failed() || !nats::valid_token(run)) return;
    std::string here;
    wire::Writer(here).kind(Kind::Here).text(name).u32(processors);
    (void)c.publish(run_prefix(run) + ".hello", here);
  });
  c.subscribe("vorlu.node." + name, [&](std::string_view, std::string_view, std::string_view payload) {
    wire::Reader r(payload);
    if (r.kind() != Kind::Join) return;
    std::string run = r.text();
    uint32_t index = r.u32(), members = r.u32();
    std::string blob = r.bytes();
    // Indexes outside 1 to members-1, or a member count of kUnknown or more, are ignored without
    // any answer.
    if (r.failed() || !nats::valid_token(run) || index == 0 || index >= members || members >= Placement::kUnknown) return;
    std::string refusal;
    // The blob is loaded here as well, so a bad program is refused with a reason instead of a
    // child failing silently. On success, the child sends Ready itself.
    if (auto program = load_blob(blob); !program) refusal = program.error();
    pid_t child = refusal.empty() ? start_host(settings.url, name, run, index, members, blob) : -1;
    if (refusal.empty() && child < 0) refusal = "cannot start a process: " + os_error_text(errno);
    if (!refusal.empty()) {
      std::string ready;
      wire::Writer(ready).kind(Kind::Ready).u32(index).text(refusal);
      (void)c.publish(run_prefix(run) + ".hello", ready);
      return;
    }
    std::lock_guard g(lock);
    children.push_back(child);
  });
  if (auto ok = c.ping(); !ok) {
    write_error_line("[X] Cluster: " + ok.error());
    return 1;
  }
  output::write_now("[v] Node " + name + " joined " + nats::display_url(*endpoint) + "\n");
  // Every 50 ms, children that have exited are reaped without blocking.
  while (!node_stop.load()) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard g(lock);
    std::erase_if(children, [](pid_t p) { return ::waitpid(p, nullptr, WNOHANG) == p; });
  }
  std::lock_guard g(lock);
  // On stop, the remaining children are killed and then waited for, so none is left unreaped.
  for (pid_t p : children) ::kill(p, SIGKILL);
  for (pid_t p : children) ::waitpid(p, nullptr, 0);
  c.close();
  return 0;
}

int host_run() {
  // A variable that is not set reads as an empty string.
  auto env = [](const char* k) -> std::string {
    const char* v = std::getenv(k);
    return v ? v : "";
  };
  Settings settings{env("VORLU_CLUSTER_URL"), env("VORLU_CLUSTER_NAME")};
  auto endpoint = endpoint_for(settings);
  std::string run = env("VORLU_CLUSTER_RUN");
  uint32_t index = static_cast<uint32_t>(std::strtoul(env("VORLU_CLUSTER_INDEX").c_str(), nullptr, 10));
  uint32_t members = static_cast<uint32_t>(std::strtoul(env("VORLU_CLUSTER_MEMBERS").c_str(), nullptr, 10));
  // Exit status 64 when the endpoint or any parameter passed by start_host is unusable; the same
  // index and member bounds apply as in run_node.
  if (!endpoint || !nats::valid_token(run) || index == 0 || index >= members || members >= Placement::kUnknown) return 64;
  std::string blob;
  char buf[65536];
  // Reads the blob from descriptor 0 until end of file, retrying after EINTR.
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    blob.append(buf, static_cast<size_t>(n));
  }
  auto program = load_blob(blob);
  if (!program) return 1;
  host::connect();
  // The process ends with _Exit, so this record is never destroyed.
  auto* hosted = new Hosted(run, index, members);
  return hosted->serve(*endpoint, settings.name, std::move(*program));
}

}  // namespace vorlu::cluster
