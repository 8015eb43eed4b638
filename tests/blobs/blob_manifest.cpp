// Pins the bytecode blob of every program that compiles: the SHA-256 of the
// blob written for each source file, kept in a manifest beside this tool.
//
//   blob_manifest write <manifest> <root> <dir>...   record every blob
//   blob_manifest check <manifest> <root> <dir>...   compare with the record
//
// Paths in the manifest are relative to <root>. `check` fails when a recorded
// program no longer compiles or its blob differs; a program that is new (or
// newly compiles) or a recorded file that is gone is only listed, since there
// are no earlier bytes to compare. A deliberate change of the compiler's
// output regenerates the manifest with `write` (see tests/blobs/README.md).
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "runtime/serialize.hpp"

namespace fs = std::filesystem;

namespace {

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

/// Relative path -> digest of every source under the directories that compiles.
std::map<std::string, std::string> digest_tree(const fs::path& root, const std::vector<fs::path>& dirs) {
  std::map<std::string, std::string> digests;
  for (const auto& dir : dirs) {
    for (const auto& entry : fs::recursive_directory_iterator(root / dir)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".vrl") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto program = vorlu::fuzz::compile_source(source);
      if (!program) continue;
      digests[fs::relative(entry.path(), root).generic_string()] =
          sha256_hex(vorlu::serialize::serialize_blob(*program));
    }
  }
  return digests;
}

std::map<std::string, std::string> read_manifest(const fs::path& path) {
  std::map<std::string, std::string> digests;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string digest, name;
    if (fields >> digest >> name) digests[name] = digest;
  }
  return digests;
}

int write_manifest(const fs::path& path, const std::map<std::string, std::string>& digests) {
  std::ofstream out(path);
  out << "# SHA-256 of the bytecode blob of every program that compiles.\n"
         "# Regenerate (only for a deliberate change of the compiler's output):\n"
         "#   build/tests/blobs/blob_manifest write tests/blobs/manifest.sha256 . tests/programs tests/net/cases tests/stress\n";
  for (const auto& [name, digest] : digests) out << digest << "  " << name << "\n";
  std::printf("%zu blobs recorded in %s\n", digests.size(), path.c_str());
  return out ? 0 : 1;
}

int check_manifest(const fs::path& path, const fs::path& root, const std::map<std::string, std::string>& now) {
  auto recorded = read_manifest(path);
  if (recorded.empty()) {
    std::fprintf(stderr, "no manifest entries in %s\n", path.c_str());
    return 1;
  }
  int changed = 0;
  for (const auto& [name, digest] : recorded) {
    auto it = now.find(name);
    if (it == now.end()) {
      if (fs::exists(root / name)) {
        std::fprintf(stderr, "NO LONGER COMPILES: %s\n", name.c_str());
        ++changed;
      } else {
        std::printf("note: recorded program is gone: %s\n", name.c_str());
      }
    } else if (it->second != digest) {
      std::fprintf(stderr, "BLOB CHANGED: %s\n  recorded %s\n  now      %s\n", name.c_str(), digest.c_str(),
                   it->second.c_str());
      ++changed;
    }
  }
  for (const auto& [name, digest] : now)
    if (!recorded.contains(name)) std::printf("note: not in the manifest yet: %s\n", name.c_str());
  std::printf("%zu recorded blobs compared, %d differ\n", recorded.size(), changed);
  return changed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() < 5 || (args[1] != "write" && args[1] != "check")) {
    std::fprintf(stderr, "usage: blob_manifest write|check <manifest> <root> <dir>...\n");
    return 64;
  }
  fs::path root = args[3];
  std::vector<fs::path> dirs(args.begin() + 4, args.end());
  auto digests = digest_tree(root, dirs);
  return args[1] == "write" ? write_manifest(args[2], digests) : check_manifest(args[2], root, digests);
}
