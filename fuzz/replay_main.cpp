// The replay of a harness as an ordinary test: `fuzz_replay <harness> <dir>...`
// puts every file of the directories named (the committed corpus and the
// crashers found so far) through the harness once. A failed check aborts, so
// the test fails, and the name of the file it was on is printed as it dies.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "harnesses.hpp"

namespace {

using vesk::fuzz::Harness;

const char* current_file = nullptr;

void name_the_input(int signal) {
  if (current_file != nullptr) {
    const char* what = "replay failed on ";
    (void)!::write(2, what, std::strlen(what));
    (void)!::write(2, current_file, std::strlen(current_file));
    (void)!::write(2, "\n", 1);
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

const Harness* harness_named(std::string_view name) {
  for (const Harness& harness : vesk::fuzz::kHarnesses) {
    if (name == harness.name) return &harness;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const Harness* harness = argc > 1 ? harness_named(argv[1]) : nullptr;
  if (harness == nullptr) {
    std::fprintf(stderr, "usage: fuzz_replay <harness> <directory>...\nharnesses:");
    for (const Harness& known : vesk::fuzz::kHarnesses) std::fprintf(stderr, " %s", known.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(argv[i], ec)) {
      if (entry.is_regular_file() && entry.path().filename() != ".gitkeep") files.push_back(entry.path());
    }
    if (ec) {
      std::fprintf(stderr, "cannot list %s: %s\n", argv[i], ec.message().c_str());
      return 1;
    }
  }
  std::sort(files.begin(), files.end());
  for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(signal, name_the_input);
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    current_file = file.c_str();
    // Never a null pointer, not even for no bytes: the fuzzer passes none either.
    static const std::uint8_t empty = 0;
    const auto* data = bytes.empty() ? &empty : reinterpret_cast<const std::uint8_t*>(bytes.data());
    harness->run(data, bytes.size());
  }
  std::printf("%zu inputs replayed\n", files.size());
  return 0;
}
