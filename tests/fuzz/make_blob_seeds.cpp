// Compiles source files and writes each program's bytecode blob, as seeds for
// the bytecode fuzz target: make_blob_seeds <output dir> <file.vrl>...
// Files that do not compile are skipped.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_support.hpp"
#include "runtime/serialize.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_blob_seeds <output dir> <file.vrl>...\n");
    return 64;
  }
  std::filesystem::path out_dir(argv[1]);
  std::filesystem::create_directories(out_dir);
  int written = 0;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto program = vorlu::fuzz::compile_source(source);
    if (!program) continue;
    std::filesystem::path src(argv[i]);
    std::string name = src.parent_path().filename().string() + "_" + src.stem().string() + ".vrb";
    std::ofstream(out_dir / name, std::ios::binary) << vorlu::serialize::serialize_blob(*program);
    ++written;
  }
  std::printf("%d blobs written\n", written);
  return 0;
}
