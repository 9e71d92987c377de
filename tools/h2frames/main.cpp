// h2frames: the HTTP/2 frame layer in the server role over stdin/stdout.
//
//   h2frames [--split N] [--max-concurrent N] [--window N]
//     feeds a client's frames (after the preface) from stdin to the reader
//     N bytes at a time and prints one line per event:
//       request STREAM METHOD PATH BODYBYTES   a complete request
//       write TYPE STREAM                      a frame the layer writes itself
//       error connection CODE                  then it stops
//       error stream STREAM CODE
//   h2frames --serve [--window N] [--max-frame N]
//     a small server on stdin/stdout: reads the preface and the client's
//     frames, writes its SETTINGS and frames raw to stdout, answers every
//     request with status 200 and the request body (sent as the client's
//     windows allow), and logs the events above to stderr.
//
// --max-concurrent and --window are this side's SETTINGS values (the
// concurrency limit and the stream receive window).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "websockets/core/protocol/qirHTTP2_Frame.h"
#include "websockets/core/protocol/qirHTTP2_Helpers.h"
#include "tools/common/ToolArgs.h"

using namespace qir;

namespace {

std::string Value(const TqirHTTP2_HeaderList& l, std::string_view name) {
  for (const auto& f : l)
    if (f.FName == name) return f.FValue;
  return "-";
}

constexpr const char* kUsage =
    "usage: h2frames [--split N] [--max-concurrent N] [--window N]\n"
    "       h2frames --serve [--window N] [--max-frame N]\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

bool WriteAll(int fd, std::string_view b) {
  while (!b.empty()) {
    const ssize_t n = ::write(fd, b.data(), b.size());
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tools::AnswerHelp(argc, argv, kUsage);
  size_t split = 0;
  bool serve = false;
  TqirHTTP2Settings local;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> unsigned long {
      if (i + 1 >= argc) std::exit(Usage());
      return std::strtoul(argv[++i], nullptr, 10);
    };
    if (a == "--split")
      split = next();
    else if (a == "--max-concurrent")
      local.MaxConcurrentStreams = static_cast<uint32_t>(next());
    else if (a == "--window")
      local.InitialWindowSize = static_cast<uint32_t>(next());
    else if (a == "--max-frame")
      local.MaxFrameSize = static_cast<uint32_t>(next());
    else if (a == "--serve")
      serve = true;
    else
      return Usage();
  }
  FILE* log = serve ? stderr : stdout;

  TqirHTTP2_Frame reader(Th2FrameRole::h2frServerRead);
  TqirHTTP2_Frame writer(Th2FrameRole::h2frServerWrite);
  reader.AttachWriter(writer);
  writer.OnWriteBytes = [&](std::string_view b) {
    // One line per frame of the bytes written.
    for (size_t pos = 0; pos + kqirHTTP2FrameHeaderSize <= b.size();) {
      const uint32_t len = BytesToIntBE(b, 3, pos);
      const auto type = static_cast<uint8_t>(b[pos + 3]);
      const uint32_t stream = BytesToIntBE(b, 4, pos + 5) & 0x7FFFFFFFu;
      std::fprintf(
          log, "write %s %u\n",
          std::string(H2FrameTypeName(type <= 9 ? static_cast<Th2FrameType>(type) : Th2FrameType::h2ftUNKNOWN)).c_str(),
          stream);
      pos += kqirHTTP2FrameHeaderSize + len;
    }
    if (serve && !WriteAll(1, b)) std::exit(1);
  };
  reader.OnReadStreamResponse = [&](TqirHTTP2_StreamResponse& s) {
    std::fprintf(log, "request %u %s %s %llu\n", s.FStreamIdentifier, Value(s.FHeaders, ":method").c_str(),
                 Value(s.FHeaders, ":path").c_str(), static_cast<unsigned long long>(s.FBodyLength));
    std::fflush(log);
    if (!serve) return;
    const std::string body = s.FBody;
    const uint32_t id = s.FStreamIdentifier;
    writer.WriteHeaders(id, {{":status", "200", false}, {"content-length", std::to_string(body.size()), false}},
                        body.empty());
    if (!body.empty()) writer.WriteData(id, body, true);
  };

  if (serve) {
    writer.WriteSettings(local);
  } else {
    reader.SetLocalSettings(local);
  }

  std::string input;
  std::string preface;
  char buf[65536];
  bool eof = false;
  size_t pos = 0;
  for (;;) {
    // Gather input: all of stdin in the default mode, what arrives in --serve.
    if (!eof && (serve || input.size() - pos == 0)) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0)
        eof = true;
      else
        input.append(buf, static_cast<size_t>(n));
      if (!serve && !eof) continue;
    }
    if (serve && preface.size() < kqirHTTP2ClientPreface.size()) {
      const size_t take = std::min(kqirHTTP2ClientPreface.size() - preface.size(), input.size() - pos);
      preface.append(input, pos, take);
      pos += take;
      if (preface != kqirHTTP2ClientPreface.substr(0, preface.size())) {
        std::fprintf(log, "error connection PROTOCOL_ERROR\n");
        return 1;
      }
    }
    bool more = true;
    while (more) {
      const size_t left = input.size() - pos;
      const size_t n = split ? std::min(split, left) : left;
      try {
        reader.ReadBytes(reinterpret_cast<const uint8_t*>(input.data()) + pos, n);
        pos += n;
        more = pos < input.size();
      } catch (const TqirHTTP2Exception& e) {
        pos += n;
        if (e.ErrorResponse == Th2ErrorResponse::h2errGO_AWAY) {
          std::fprintf(log, "error connection %s\n", H2ErrorCodeName(e.ErrorCode).c_str());
          if (serve) writer.WriteGoAway(0, e.ErrorCode, e.what());
          return 0;
        }
        std::fprintf(log, "error stream %u %s\n", e.StreamIdentifier, H2ErrorCodeName(e.ErrorCode).c_str());
        if (serve) std::fprintf(log, "  (%s)\n", e.what());
        if (serve) writer.WriteRSTStream(e.StreamIdentifier, e.ErrorCode);
        // Whatever was buffered behind the refused frame goes on.
        for (bool again = true; again;) {
          again = false;
          try {
            reader.ReadBytes(nullptr, 0);
          } catch (const TqirHTTP2Exception& e2) {
            if (e2.ErrorResponse == Th2ErrorResponse::h2errGO_AWAY) {
              std::fprintf(log, "error connection %s\n", H2ErrorCodeName(e2.ErrorCode).c_str());
              if (serve) writer.WriteGoAway(0, e2.ErrorCode, e2.what());
              return 0;
            }
            std::fprintf(log, "error stream %u %s\n", e2.StreamIdentifier, H2ErrorCodeName(e2.ErrorCode).c_str());
            if (serve) writer.WriteRSTStream(e2.StreamIdentifier, e2.ErrorCode);
            again = true;
          }
        }
        more = pos < input.size();
      }
    }
    std::fflush(log);
    if (pos > 1 << 20) {
      input.erase(0, pos);
      pos = 0;
    }
    if (eof) break;
  }
  return 0;
}
