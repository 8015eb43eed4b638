// Program trailer: how a compiled program travels inside an executable made
// by `vorlu compile`. The product is the prebuilt runner's bytes, then the
// program's bytecode blob, then this fixed-size trailer, so that the runner
// finds the blob by reading the last bytes of its own file:
//
//   offset  size  field
//   0       8     blob offset: u64, where the blob starts (the runner's size)
//   8       8     blob length: u64
//   16      8     blob checksum: u64, FNV-1a over the blob's bytes
//   24      8     magic: "VORLUPRG"
//
// All integers are little-endian. The loader (the runner's side) lives in
// program_trailer.cpp; the writer's side is here, header-only, so that the
// toolchain can use it without linking the runner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace vorlu::runner {

inline constexpr std::string_view kTrailerMagic = "VORLUPRG";
inline constexpr size_t kTrailerSize = 32;

/// FNV-1a, 64 bits: cheap, and enough to tell a damaged blob from the one
/// that was written (it protects against accidents, not against an attacker,
/// who could as well replace the runner).
inline uint64_t blob_checksum(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

/// The trailer of a blob that starts at blob_offset.
inline std::string encode_trailer(uint64_t blob_offset, std::string_view blob) {
  std::string out;
  out.reserve(kTrailerSize);
  for (uint64_t field : {blob_offset, uint64_t{blob.size()}, blob_checksum(blob)})
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(field >> (8 * i)));
  out += kTrailerMagic;
  return out;
}

/// Whether the last bytes of a file are a trailer's magic (the file already
/// holds a program, so it is a product rather than a bare runner).
inline bool ends_with_trailer_magic(std::string_view tail) { return tail.ends_with(kTrailerMagic); }

/// The blob embedded in the executable this process runs: found through
/// /proc/self/exe (or, where /proc is not mounted, the path the program was
/// started by), checked against its trailer and checksum. The failure is the
/// text for "[X] Cannot load bytecode: ...".
Result<std::string> read_embedded_blob();

/// The same, for an executable already open as fd (size given).
Result<std::string> read_blob_from(int fd, uint64_t file_size);

}  // namespace vorlu::runner
