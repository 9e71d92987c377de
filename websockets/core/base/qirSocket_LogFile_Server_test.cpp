/*
 * Runs the server and client logs against a real temporary file and checks the text they leave
 * there. The intercepts are called directly with fixed bytes, so no sockets are involved. Time
 * stamps vary from run to run, so the checks look for the parts around them and for their order.
 */
#include "websockets/core/base/qirSocket_LogFile_Server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace qir {
namespace {

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the final name over the X characters, so this must be a writable array and
    // path is copied from it afterwards.
    char p[] = "/tmp/qir_log_XXXXXX";
    ::close(::mkstemp(p));
    path = p;
  }
  void TearDown() override { ::unlink(path.c_str()); }
  std::string Text() {
    // Can read while a log object still exists, because the writer closes the file after each
    // write.
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  std::string path;
};

// Neither byte is a printable character, so the text entry cannot be mistaken for the hex digits
// 01AB.
const std::uint8_t kBytes[] = {0x01, 0xAB};

TEST_F(LogFileTest, ServerRawEntryComesBeforeTheTextEntry) {
  // The file is emptied on each pass: logs append, and the hex lines of the first pass would fail
  // the second.
  for (bool raw : {true, false}) {
    SCOPED_TRACE(raw);
    ::truncate(path.c_str(), 0);
    TqirWSIdLogFileServer log(path);
    log.Raw = raw;
    auto c = log.Accept({"10.0.0.1", 5000});
    c->received(kBytes);
    c->sent(kBytes);
    const std::string text = Text();
    const auto hex = text.find("10.0.0.1:5000 Recv ");
    ASSERT_NE(hex, std::string::npos) << text;
    if (raw) {
      // The colons inside the address and the time have no space after them, so the first ": "
      // after the peer ends the stamp, and the hex must start two characters later.
      EXPECT_EQ(text.find("[qirHexRCV]01AB"), text.find(": ", hex) + 2) << text;
      EXPECT_LT(text.find("[qirHexRCV]01AB"), text.find(": \x01\xAB")) << text;
      EXPECT_NE(text.find("10.0.0.1:5000 Sent "), std::string::npos);
      EXPECT_NE(text.find("[qirHexSND]01AB"), std::string::npos);
    } else {
      EXPECT_EQ(text.find("[qirHex"), std::string::npos) << text;
      EXPECT_NE(text.find(": \x01\xAB\r\n"), std::string::npos) << text;
    }
  }
}

TEST_F(LogFileTest, ServerDecodedLines) {
  TqirWSIdLogFileServer log(path);
  log.UnMaskFrames = true;
  auto c = std::static_pointer_cast<TqirWSIdLogFileServerConnection>(log.Accept({"10.0.0.1", 5000}));
  EXPECT_TRUE(c->UnMaskFrames);
  c->LogRecvDecodedString("[text] hi");
  // An endpoint without an address still gets a log, under the placeholder peer.
  auto none = std::static_pointer_cast<TqirWSIdLogFileServerConnection>(log.Accept({}));
  none->LogRecvDecodedString("[binary] x");
  const std::string text = Text();
  // rfind with position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(text.rfind("10.0.0.1:5000 <<-- ", 0), 0u) << text;
  EXPECT_NE(text.find(": [text] hi\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("0.0.0.0:0 <<-- "), std::string::npos) << text;
}

TEST_F(LogFileTest, ClientRawEntryComesBeforeTheTextEntry) {
  auto log = std::make_shared<TqirWSIdLogFileClient>(std::make_shared<TqirLogFileWriter>(path));
  log->Raw = true;
  log->received(kBytes);
  const std::string text = Text();
  EXPECT_NE(text.find(" Recv: [qirHexRCV]01AB\r\n"), std::string::npos) << text;
  EXPECT_LT(text.find("[qirHexRCV]01AB"), text.find("Recv: \x01\xAB")) << text;
}

TEST_F(LogFileTest, InterceptMakerFollowsTheOptions) {
  TqirWSLogFile o;
  EXPECT_FALSE(MakeLogIntercept(o));
  o.Enabled = true;
  EXPECT_FALSE(MakeLogIntercept(o));  // no file name
  o.FileName = path;
  // Only the presence of a maker is tested; it is not called, so no server context is needed.
  EXPECT_TRUE(MakeLogIntercept(o));
}

}  // namespace
}  // namespace qir
