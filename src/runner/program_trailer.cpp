// Program trailer, loader's side: finds this executable's own file and reads
// the blob that `vorlu compile` appended to it.
#include "runner/program_trailer.hpp"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/os.hpp"

namespace vorlu::runner {
namespace {

uint64_t read_u64(std::string_view bytes, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

/// Reads exactly n bytes at offset, or says why it could not.
Result<std::string> read_at(int fd, uint64_t offset, uint64_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected("cannot read this executable: " + os_error_text(errno));
    if (got == 0) return std::unexpected(std::string("this executable ends before the embedded program does"));
    done += static_cast<size_t>(got);
  }
  return out;
}

/// Opens the running executable's file. /proc/self/exe names it exactly;
/// without /proc (a bare root, an early container) the path the kernel was
/// given at start-up is the best remaining guess.
Result<int> open_own_executable() {
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return fd;
  int proc_error = errno;
  const char* started_as = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (started_as != nullptr) {
    fd = ::open(started_as, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  return std::unexpected("cannot open this executable: " + os_error_text(proc_error));
}

}  // namespace

Result<std::string> read_blob_from(int fd, uint64_t file_size) {
  if (file_size < kTrailerSize) return std::unexpected(std::string("no program is embedded in this executable"));
  auto trailer = read_at(fd, file_size - kTrailerSize, kTrailerSize);
  if (!trailer) return std::unexpected(trailer.error());
  if (!ends_with_trailer_magic(*trailer))
    return std::unexpected(std::string("no program is embedded in this executable"));
  uint64_t offset = read_u64(*trailer, 0), length = read_u64(*trailer, 8), checksum = read_u64(*trailer, 16);
  uint64_t room = file_size - kTrailerSize;
  if (offset > room || length != room - offset)
    return std::unexpected("the embedded program is truncated or damaged (its trailer describes " +
                           std::to_string(length) + " bytes at offset " + std::to_string(offset) + " in a file of " +
                           std::to_string(file_size) + " bytes)");
  auto blob = read_at(fd, offset, length);
  if (!blob) return std::unexpected(blob.error());
  if (blob_checksum(*blob) != checksum)
    return std::unexpected(std::string("the embedded program is damaged (its checksum does not match)"));
  return blob;
}

Result<std::string> read_embedded_blob() {
  auto fd = open_own_executable();
  if (!fd) return std::unexpected(fd.error());
  struct stat st;
  Result<std::string> blob = std::unexpected(std::string());
  if (::fstat(*fd, &st) != 0)
    blob = std::unexpected("cannot read this executable: " + os_error_text(errno));
  else
    blob = read_blob_from(*fd, static_cast<uint64_t>(st.st_size));
  ::close(*fd);
  return blob;
}

}  // namespace vorlu::runner
