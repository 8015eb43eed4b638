// Counting the processors this process may use: its CPU affinity mask and
// the CPU quota of its cgroup (v1 or v2).
#include <sched.h>

#include <algorithm>
#include <sstream>

#include "runtime/os.hpp"
#include "runtime/text.hpp"

namespace vorlu::os {

namespace {

/// Reads a whole small file; nullopt when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
  auto content = read_file(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

/// CPUs granted by a quota of `quota` microseconds per `period`, rounded up.
std::optional<size_t> quota_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<size_t>((quota + period - 1) / period);
}

std::optional<size_t> min_opt(std::optional<size_t> a, std::optional<size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

/// One cgroup hierarchy as mounted: where it is mounted and which cgroup
/// path its mount root is.
struct CgroupMount {
  std::string root, mount_point;
};

/// The cgroup v2 mount and the cgroup v1 mount carrying the cpu controller,
/// from /proc/self/mountinfo.
void find_cgroup_mounts(std::optional<CgroupMount>& v2, std::optional<CgroupMount>& v1_cpu) {
  auto text = read_small_file("/proc/self/mountinfo");
  if (!text) return;
  for (std::string_view line : text::split(*text, '\n')) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    auto fields = text::split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    std::string_view fstype = dash[1];
    CgroupMount m{std::string(fields[3]), std::string(fields[4])};
    if (fstype == "cgroup2" && !v2) v2 = m;
    if (fstype == "cgroup" && !v1_cpu) {
      auto opts = text::split(dash[3], ',');
      if (std::find(opts.begin(), opts.end(), "cpu") != opts.end()) v1_cpu = m;
    }
  }
}

/// The directories of a cgroup and of each parent up to the mount point.
std::vector<std::string> cgroup_dirs(const CgroupMount& m, std::string path) {
  if (m.root != "/" && path.compare(0, m.root.size(), m.root) == 0) path.erase(0, m.root.size());
  std::vector<std::string> dirs;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    dirs.push_back(m.mount_point + path);
    if (path.empty()) break;
    path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  }
  return dirs;
}

}  // namespace

/// The tightest CPU quota on the process's cgroup and its parents, cgroup v2
/// (cpu.max) and v1 (cpu.cfs_quota_us / cpu.cfs_period_us) alike.
std::optional<size_t> cgroup_cpu_limit() {
  auto text = read_small_file("/proc/self/cgroup");
  if (!text) return std::nullopt;
  std::optional<CgroupMount> v2, v1_cpu;
  find_cgroup_mounts(v2, v1_cpu);
  std::optional<size_t> limit;
  for (std::string_view line : text::split(*text, '\n')) {
    // hierarchy-id:controllers:path
    auto first = line.find(':');
    auto second = first == std::string_view::npos ? std::string_view::npos : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view listed = line.substr(first + 1, second - first - 1);
    auto controllers = text::split(listed, ',');
    std::string path(line.substr(second + 1));
    if (line.substr(0, first) == "0" && listed.empty() && v2) {
      for (const auto& dir : cgroup_dirs(*v2, path))
        if (auto max = read_small_file(dir + "/cpu.max")) limit = min_opt(limit, parse_cpu_max(*max));
    } else if (std::find(controllers.begin(), controllers.end(), "cpu") != controllers.end() && v1_cpu) {
      for (const auto& dir : cgroup_dirs(*v1_cpu, path)) {
        auto quota = read_small_file(dir + "/cpu.cfs_quota_us");
        auto period = read_small_file(dir + "/cpu.cfs_period_us");
        if (quota && period) limit = min_opt(limit, parse_cpu_max(*quota + " " + *period));
      }
    }
  }
  return limit;
}

std::optional<size_t> affinity_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
    return std::nullopt;
  }
  // More CPUs than a cpu_set_t holds: ask with a larger mask.
  for (int cpus = 2 * CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* big = CPU_ALLOC(cpus);
    if (!big) return std::nullopt;
    size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, big);
    if (sched_getaffinity(0, size, big) == 0) {
      int n = CPU_COUNT_S(size, big);
      CPU_FREE(big);
      if (n > 0) return static_cast<size_t>(n);
      return std::nullopt;
    }
    CPU_FREE(big);
  }
  return std::nullopt;
}

std::optional<size_t> parse_cpu_max(std::string_view text) {
  // "max 100000" (no limit) or "<quota> <period>"
  std::istringstream in{std::string(text)};
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  try {
    size_t used = 0;
    long long q = std::stoll(quota, &used);
    if (used != quota.size()) return std::nullopt;
    return quota_cpus(q, period);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<size_t> available_processors() {
  std::optional<size_t> quota;
  try {
    quota = cgroup_cpu_limit();
  } catch (...) {
  }
  return min_opt(affinity_cpu_count(), quota);
}

}  // namespace vorlu::os
