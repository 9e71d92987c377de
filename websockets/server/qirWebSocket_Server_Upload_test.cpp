// The body-stream hooks without a wire, as the HTTP/2 stream reader calls
// them ("name=value" header lines); the HTTP/1.x path runs against curl in
// tests/test_upload.py.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "websockets/core/protocol/qirWebSocket_Const.h"
#include "websockets/server/qirServerTestKit.h"
#include "websockets/server/qirWebSocket_Server.h"

namespace qir {
namespace {

namespace fs = std::filesystem;

const std::string kType = "multipart/form-data; boundary=XyZ";
// Holds one field, "a" with the value 1, followed by one file, x.txt with the content "abc", so it
// counts as two parts and one file. The limit tests below rely on these counts and on the field
// coming first.
const std::string kBody =
    "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
    "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\r\n\r\nabc\r\n--XyZ--\r\n";

// Counts the direct entries of the directory, without descending into subdirectories.
size_t Count(const fs::path& p) { return static_cast<size_t>(std::distance(fs::directory_iterator(p), {})); }

struct Fixture {
  // Declared before the server, so it is destroyed after it and the directory object outlives the
  // server that writes there.
  testkit::TempDir dir{"upl"};
  TqirWebSocketHTTPServer server;
  std::vector<std::string> events;
  Fixture() {
    server.HTTPUploadFiles.StreamType = TwsPostStreamType::pstFileStream;
    server.HTTPUploadFiles.SaveDirectory = dir.path().string();
    server.SetOnHTTPUploadReadInput([this](void* s, const std::string& n, const std::string& v) {
      // The sender arrives as an untyped pointer, so the expected value is first converted to
      // TqirWSHTTPServer*. With inheritance, the address of a base part may differ from that of
      // the whole object.
      EXPECT_EQ(s, static_cast<void*>(static_cast<TqirWSHTTPServer*>(&server)));
      events.push_back("input " + n + "=" + v);
    });
    server.SetOnHTTPUploadAfterSaveFile(
        [this](void*, const std::string& n, const std::string& p) { events.push_back("file " + n + " " + p); });
    server.SetOnError([this](const TqirWSConnectionPtr&, const std::string& e) { events.push_back("error " + e); });
  }
  // The length is just the announced one. Nothing here ties it to what a test writes later, which
  // lets a case announce 1000000 bytes and send none.
  THeaderLines Headers(const std::string& type, size_t length) {
    return {":method=POST", ":path=/up", "content-type=" + type, "content-length=" + std::to_string(length)};
  }
  // The step before the request is served; true when it goes on.
  bool Decode(const std::shared_ptr<plat::PostStream>& s, plat::HttpResponseInfo& rs) {
    plat::HttpRequestInfo rq;
    rq.raw_headers.add("content-type", kType);
    rq.post_stream = s;
    return server.DoHTTPUploadDecode(rq, rs);
  }
};

TEST(HTTPUploadHooks, StreamDecodedThenRemoved) {
  Fixture f;
  auto h = f.Headers(kType, kBody.size());
  auto s = f.server.DoHTTP2CreatePostStream(h);
  ASSERT_TRUE(s);
  // The body file exists as soon as the stream does, before the first write.
  EXPECT_EQ(Count(f.dir.path()), 1u);
  // The first 7 bytes are "--XyZ" and its line end, so the second write starts at the part's
  // header. The decoder must see one continuous body, however it was cut into writes.
  s->write(std::string_view(kBody).substr(0, 7));
  s->write(std::string_view(kBody).substr(7));
  plat::HttpResponseInfo rs;
  EXPECT_TRUE(f.Decode(s, rs));
  // The events follow the order of the parts, and the path handed over is the directory, without
  // the file name.
  EXPECT_EQ(f.events, (std::vector<std::string>{"input a=1", "file x.txt " + f.dir.path().string()}));
  EXPECT_EQ(Count(f.dir.path()), 2u);  // the body file stays until the answer went out
  f.server.DoHTTP2DonePostStream(h, s);
  EXPECT_EQ(f.events.size(), 2u);
  // The test drops its own reference before counting, because the stream may hold the body file
  // for as long as it lives.
  s.reset();
  EXPECT_EQ(Count(f.dir.path()), 1u);  // x.txt only
  std::ifstream in(f.dir.path() / "x.txt");
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "abc");
}

TEST(HTTPUploadHooks, WhenTheBodyStaysInMemory) {
  struct Case {
    const char* name;
    TwsPostStreamType type;
    int64_t minSize;
    std::string contentType;
    size_t length;
  } cases[] = {
      {"memory streams", TwsPostStreamType::pstMemoryStream, 0, kType, 100},
      {"not multipart", TwsPostStreamType::pstFileStream, 0, "application/json", 100},
      {"below MinSize", TwsPostStreamType::pstFileStream, 1000000, kType, 10},
  };
  // A new fixture for each case keeps a file left by one from being counted in the next. The null
  // stream and the empty directory together show that nothing was created and then abandoned.
  for (const auto& c : cases) {
    Fixture f;
    f.server.HTTPUploadFiles.StreamType = c.type;
    f.server.HTTPUploadFiles.MinSize = c.minSize;
    EXPECT_FALSE(f.server.DoHTTP2CreatePostStream(f.Headers(c.contentType, c.length))) << c.name;
    EXPECT_EQ(Count(f.dir.path()), 0u) << c.name;
  }
  Fixture f;
  // A length equal to MinSize already qualifies, and the media type matches whatever its letter
  // case.
  f.server.HTTPUploadFiles.MinSize = 1000000;
  EXPECT_TRUE(f.server.DoHTTP2CreatePostStream(f.Headers("Multipart/Form-Data; boundary=q", 1000000)));
}

TEST(HTTPUploadHooks, KeepRawBodyOrDropFailedOne) {
  {
    Fixture f;
    f.server.HTTPUploadFiles.RemoveBoundaries = false;
    auto h = f.Headers(kType, kBody.size());
    auto s = f.server.DoHTTP2CreatePostStream(h);
    s->write(std::string_view(kBody));
    plat::HttpResponseInfo rs;
    // With the boundaries kept, the decode step lets the request go on but raises no event. The
    // raw body then survives both the done call and the release of the stream.
    EXPECT_TRUE(f.Decode(s, rs));
    f.server.DoHTTP2DonePostStream(h, s);
    s.reset();
    ASSERT_EQ(Count(f.dir.path()), 1u);
    EXPECT_EQ(fs::directory_iterator(f.dir.path())->path().extension(), ".qir_ps");
    EXPECT_EQ(fs::directory_iterator(f.dir.path())->file_size(), kBody.size());
    EXPECT_TRUE(f.events.empty());
  }
  {
    // Refused bodies: answered with the reason, reported, nothing left.
    struct Case {
      const char* name;
      std::string body;
      // A limit of 0 files means that none is accepted, not that the number is unlimited. With
      // maxParts 1, the second of the two parts in kBody is the one too many.
      size_t maxFiles, maxParts;
      int status;
      std::string reason;
    } cases[] = {
        {"cut inside a part", kBody.substr(0, kBody.size() - 12), 100, 1000, 400, "ends inside a part"},
        {"more files", kBody, 0, 1000, 413, "more than 0 files"},
        {"more parts", kBody, 100, 1, 413, "more than 1 parts"},
    };
    // The cut body lacks its last 12 bytes: the 11 of the closing boundary with its line ends, and
    // the "c" of "abc". It therefore stops inside the file's content.
    for (const auto& c : cases) {
      Fixture f;
      f.server.HTTPUploadFiles.MaxFiles = c.maxFiles;
      f.server.HTTPUploadFiles.MaxParts = c.maxParts;
      auto h = f.Headers(kType, c.body.size());
      auto s = f.server.DoHTTP2CreatePostStream(h);
      s->write(std::string_view(c.body));
      plat::HttpResponseInfo rs;
      EXPECT_FALSE(f.Decode(s, rs)) << c.name;
      EXPECT_EQ(rs.response_no, c.status) << c.name;
      EXPECT_NE(rs.content_text.find(c.reason), std::string::npos) << rs.content_text;
      f.server.DoHTTP2DonePostStream(h, s);
      s.reset();
      EXPECT_EQ(Count(f.dir.path()), 0u) << c.name;
      // The error is the sole event, although field "a" comes before the fault. Fields and files
      // are thus not reported until the whole body has been accepted.
      ASSERT_EQ(f.events.size(), 1u) << c.name;
      EXPECT_EQ(f.events[0].rfind("error Upload: ", 0), 0u) << f.events[0];
    }
  }
  {
    // Past the server's body limit a write raises; the stream's file goes
    // with the stream.
    Fixture f;
    // The headers announce a length of 0, so it must be the write itself that counts the bytes and
    // raises once they exceed 8.
    f.server.HTTPServer().options().limits.max_body = 8;
    auto s = f.server.DoHTTP2CreatePostStream(f.Headers(kType, 0));
    EXPECT_THROW(s->write(std::string_view(kBody)), TqirWSException);
    s.reset();
    EXPECT_EQ(Count(f.dir.path()), 0u);
  }
}

}  // namespace
}  // namespace qir
