// Helpers of the frame engine's tests: hex texts and the independent peer
// (websockets/core/testdata/wsproto_peer.py under Debian's python3). Tests only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/SourceDir.h"

namespace qir::testkit {

// Converts bytes to lowercase hex and back, and passes text through a Python program whose output
// tests can split into lines. The helpers share no state.
inline std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

inline std::string Unhex(std::string_view h) {
  std::string out;
  // An odd last digit is dropped: "0aff3" gives the two bytes 0a and ff. A pair that does not
  // start with a hex digit can make std::stoi throw.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Runs the independent peer with the given lines on stdin; its stdout.
inline std::string RunPeer(const std::string& args, const std::string& input = {}) {
  char path[] = "/tmp/qir_frame_peer_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  const std::string cmd = "/usr/bin/python3 " + plat::testkit::source_path("websockets/core/testdata/wsproto_peer.py") +
                          " " + args + " < " + path;
  std::string out;
  // popen gives only a read pipe here, so the input comes from the file, fully written beforehand.
  // A non-zero exit fails the test but the output is still returned.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
  }
  unlink(path);
  return out;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final newline adds no empty line: "a\nb\n" gives two entries, empty text none.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace qir::testkit
