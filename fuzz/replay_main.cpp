// Feeds every file named on the command line, or found in the folders named, to the fuzz target once. This
// is how the seed corpus and the kept crash inputs run as an ordinary test, in any build and with any
// compiler; a failure aborts with the sanitizer's or the target's own report.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Defined by targets that keep threads running between inputs: stops them while everything they use is
// still alive (static objects made during the run are destroyed before functions given to atexit run).
extern "C" __attribute__((weak)) void CorvessaFuzzTeardown();

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      for (const auto& e : fs::recursive_directory_iterator(argv[i]))
        if (e.is_regular_file()) inputs.push_back(e.path());
    } else if (fs::is_regular_file(argv[i], ec)) {
      inputs.emplace_back(argv[i]);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  if (CorvessaFuzzTeardown != nullptr) CorvessaFuzzTeardown();
  std::printf("replayed %zu inputs\n", inputs.size());
  // No input at all means the corpus went missing, which must not pass for a clean run.
  return inputs.empty() ? 1 : 0;
}
