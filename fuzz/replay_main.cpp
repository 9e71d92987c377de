// Runs a fuzz target over files (or every file of the folders) named on the
// command line: the seed corpus replayed as a test where libFuzzer is not
// available. Exit status 0 when every input ran.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  size_t runs = 0;
  try {
    for (int i = 1; i < argc; ++i) {
      std::vector<fs::path> files;
      if (fs::is_directory(argv[i])) {
        for (const auto& e : fs::recursive_directory_iterator(argv[i]))
          if (e.is_regular_file()) files.push_back(e.path());
      } else {
        files.emplace_back(argv[i]);
      }
      for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ++runs;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "replay failed: %s\n", e.what());
    return 1;
  }
  std::printf("%zu inputs replayed\n", runs);
  return runs > 0 ? 0 : 1;
}
