/*
 * Drives a TestConnection over a real loopback TCP pair and checks both the state it reports and
 * the exact bytes it writes. A typical test sends hand-built frames from the peer end, lets Pump
 * run the connection's read steps on the test's own thread, then compares the events collected in
 * messages_ with the frames that Received and Frames recover from the wire. Received consumes what
 * it returns, so expectations on the wire follow the order of the writes. The same fixture also
 * runs the connection under its other transports, by changing Transport after the handshake.
 */
#include "websockets/core/transport/qirWebSocket_Indy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>
#include <thread>

#include "platform/net/Connection.h"
#include "websockets/core/base/qirSocket_LogFile.h"
#include "testing/FrameTestKit.h"

namespace qir {
namespace {

using namespace qir::testkit;

// Replaces the handshake by simply enabling the connection, so no upgrade request or reply appears
// on the wire and the first bytes a test sees are its own.
class TestConnection : public TqirWSConnection_Indy {
 public:
  void DoHandshake() override { SetEnabled(true); }
  std::string GetURL() override { return "/test"; }
};

// A connection bound to one end of a loopback TCP pair; the test plays the
// peer on the other end with plain socket calls.
class WSConnectionTest : public ::testing::Test {
 protected:
  // The address is zeroed, so the port is 0 and the system picks a free one; parallel runs don't
  // collide. Connecting before accepting works on one thread because the listen backlog holds the
  // finished connection.
  void SetUp() override {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof(a);
    // Reads back the port the system chose, which the peer needs in order to connect.
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    peer_ = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(peer_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    const int fd = accept(listener, nullptr, nullptr);
    close(listener);
    tcp_ = std::make_shared<plat::Connection>(fd);
    tcp_->set_reader();
    conn_ = std::make_shared<TestConnection>();
    conn_->SetTCPConnection(tcp_);
    conn_->Transport = TwsTransport::trpRFC6455;
    // This step has to come before any test traffic: until the connection is enabled, WriteData
    // sends nothing.
    conn_->DoReadData(true);  // handshake: enables
    conn_->SetOnMessage([this](const TqirWSConnectionPtr&, const std::string& t) { messages_.push_back(t); });
  }
  void TearDown() override {
    // SetUp may stop at a failed assertion before the peer socket exists, in which case peer_ is
    // still -1.
    if (peer_ >= 0) close(peer_);
  }

  // The socket blocks and the same thread does the reading later, so the bytes passed here must
  // fit in the loopback socket buffers. A failed assertion leaves only this helper, and the test
  // goes on.
  void Send(std::string_view bytes) { ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size()); }

  // Runs read steps until the bytes sent so far are read (or the connection ends).
  void Pump() {
    // Both conditions are needed to stop: the socket may be quiet while bytes already taken from
    // it still wait in the connection's input. A pump that does not end in a disconnect therefore
    // costs one silent wait of 100 ms, and 50 steps bound it if data keeps coming.
    for (int i = 0; i < 50 && !conn_->Disconnected(); ++i) {
      if (!tcp_->check_for_data(100) && tcp_->input_size() == 0) break;
      conn_->DoReadData(true);
    }
  }

  // What the peer received within the time-out, at least `want` bytes.
  std::string Received(size_t want, int timeout_ms = 5000) {
    // The result may be shorter than asked, on time-out or when the other end closes, and longer
    // if more had arrived, so callers pass exact sizes. Expecting an empty string with a short
    // time-out shows that nothing was written, at the price of waiting that time out.
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < want && std::chrono::steady_clock::now() < end) {
      pollfd p{peer_, POLLIN, 0};
      // Short waits of 50 ms let the loop look at its deadline again even if nothing arrives.
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      const ssize_t n = recv(peer_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // The frames in bytes written by the connection, "opcode:fin:payload".
  static std::vector<std::string> Frames(std::string_view bytes) {
    // Understands 7-bit and 16-bit lengths without a mask, which is enough for the short frames
    // the tests pass in. The bytes 0x89 0x03 "one" give "9:1:one": low four bits 9, top bit set,
    // three bytes of payload.
    std::vector<std::string> out;
    size_t i = 0;
    while (i + 2 <= bytes.size()) {
      const uint8_t b0 = bytes[i], b1 = bytes[i + 1];
      uint64_t len = b1 & 0x7F;
      size_t h = 2;
      if (len == 126) {
        len = (uint8_t(bytes[i + 2]) << 8) | uint8_t(bytes[i + 3]);
        h = 4;
      }
      out.push_back(std::to_string(b0 & 0x0F) + ":" + ((b0 & 0x80) ? "1" : "0") + ":" +
                    std::string(bytes.substr(i + h, len)));
      i += h + len;
    }
    return out;
  }

  // Pass fragmented for each piece except the last, and follow it with opContinuation frames; the
  // piece sent without it completes the message.
  static std::string ClientFrame(TOpcode op, std::string_view payload, bool fragmented = false) {
    std::string f;
    BuildFrame(f, op, fragmented, false, true, payload);
    return f;
  }

  int peer_ = -1;
  std::shared_ptr<plat::Connection> tcp_;
  std::shared_ptr<TestConnection> conn_;
  std::vector<std::string> messages_;
};

// The protocol lets control frames come between the fragments of a message, so the ping must
// neither end the collected text nor be added to it.
TEST_F(WSConnectionTest, PingBetweenFragmentsIsAnsweredAndTheMessageDeliveredWhole) {
  Send(ClientFrame(TOpcode::opText, "Hello ", true) + ClientFrame(TOpcode::opPing, "are you there") +
       ClientFrame(TOpcode::opContinuation, "world"));
  Pump();
  EXPECT_EQ(messages_, std::vector<std::string>{"Hello world"});
  EXPECT_EQ(conn_->MsgReceived(), "Hello world");
  // A pong is opcode 10 and repeats the ping's text: two header bytes plus the 13 of "are you
  // there".
  EXPECT_EQ(Frames(Received(2 + 13)), std::vector<std::string>{"10:1:are you there"});
  EXPECT_FALSE(conn_->Disconnected());
  EXPECT_GT(conn_->RecBytes.load(), 0);
}

TEST_F(WSConnectionTest, ProtocolErrorSendsCloseThenRaises) {
  Send(ClientFrame(TOpcode::opText, "a", true) + ClientFrame(TOpcode::opText, "b"));
  // DoReadData is called directly here instead of through Pump, so the test first waits for the
  // frames to arrive.
  tcp_->check_for_data(2000);
  try {
    conn_->DoReadData(true);
    FAIL() << "no exception";
  } catch (const TqirWSException& e) {
    EXPECT_STREQ(e.what(), "OpCode error, received opText after Continuation not finished");
  }
  EXPECT_TRUE(conn_->Disconnected());
  // Four bytes are the whole close frame: a header of two and the two-byte status code, with no
  // reason text.
  EXPECT_EQ(Frames(Received(4)), std::vector<std::string>{"8:1:" + ClosePayload(1002)});
  EXPECT_TRUE(messages_.empty());
}

// With exceptions switched off, the same kind of failure is reported through MsgError, and the
// peer still gets its close frame. Code 1005 is reserved and may not be sent in a frame, so the
// answer carries 1002 and not the received code.
TEST_F(WSConnectionTest, ProtocolErrorWithoutRaising) {
  conn_->RaiseDisconnectExceptions = false;
  Send(ClientFrame(TOpcode::opClose, ClosePayload(1005)));
  EXPECT_NO_THROW(Pump());
  EXPECT_TRUE(conn_->Disconnected());
  EXPECT_EQ(conn_->MsgError(), "Invalid close code");
  EXPECT_EQ(Frames(Received(4)), std::vector<std::string>{"8:1:" + ClosePayload(1002)});
}

TEST_F(WSConnectionTest, CloseFromPeerIsAnsweredWithItsCode) {
  Send(ClientFrame(TOpcode::opClose, ClosePayload(1001, "going")));
  Pump();
  EXPECT_TRUE(conn_->Disconnected());
  EXPECT_EQ(conn_->CloseCode.load(), 1001);
  EXPECT_EQ(conn_->CloseReason(), "going");
  // The answer repeats the code but not the reason "going", hence four bytes.
  EXPECT_EQ(Frames(Received(4)), std::vector<std::string>{"8:1:" + ClosePayload(1001)});
  // Once only: a second disconnect writes nothing more.
  conn_->Disconnect(1001);
  EXPECT_EQ(Received(1, 200), "");
}

TEST_F(WSConnectionTest, CloseFromPeerIsAnsweredWithoutCleanDisconnect) {
  // CleanDisconnect governs only the closes this side starts.
  conn_->CleanDisconnect = false;
  Send(ClientFrame(TOpcode::opClose, ClosePayload(4999)));
  Pump();
  EXPECT_TRUE(conn_->Disconnected());
  EXPECT_EQ(Frames(Received(4)), std::vector<std::string>{"8:1:" + ClosePayload(4999)});
}

TEST_F(WSConnectionTest, PongsMatchQueuedPingsOrAreIgnored) {
  conn_->Ping("one");
  conn_->Ping("two");
  conn_->Ping("three");
  // Each size is a two-byte header plus the text: 3, 3 and 5 characters.
  EXPECT_EQ(Frames(Received(5 + 5 + 7)), (std::vector<std::string>{"9:1:one", "9:1:two", "9:1:three"}));
  Send(ClientFrame(TOpcode::opPong, "unknown"));
  Pump();
  EXPECT_FALSE(conn_->Disconnected());
  EXPECT_EQ(conn_->Pong(), "");
  // A pong that matches no queued ping leaves the queue as it was and does not show up in Pong().
  EXPECT_EQ(conn_->QueuePingList().Count(), 3u);
  // Answering "two" answers "one" as well.
  Send(ClientFrame(TOpcode::opPong, "two"));
  Pump();
  EXPECT_EQ(conn_->Pong(), "two");
  // "one" and "two" have left the queue together; only "three" still waits for its answer.
  EXPECT_EQ(conn_->QueuePingList().Count(), 1u);
  // Ping texts are cut to what a control frame carries.
  conn_->Ping(std::string(130, 'p'));
  // 130 characters are cut to 125, the most a control frame may carry, so 127 bytes arrive with
  // the header.
  EXPECT_EQ(Frames(Received(127)), std::vector<std::string>{"9:1:" + std::string(125, 'p')});
}

TEST_F(WSConnectionTest, WritesAndFragments) {
  // Ten characters in pieces of four make 4, 4 and 2. Only the first frame names the opcode, the
  // others are continuations (0), and only the last has the final bit.
  conn_->WriteData("0123456789", 4);
  conn_->WriteData("whole");
  plat::MemoryStream bin(std::string("\x01\x02\x03", 3));
  conn_->WriteData(bin);
  EXPECT_EQ(Frames(Received(6 + 6 + 4 + 7 + 5)),
            (std::vector<std::string>{"1:0:0123", "0:0:4567", "0:1:89", "1:1:whole", "2:1:\x01\x02\x03"}));
  // Streamed pieces.
  conn_->WriteData("a", 0, TwsStreaming::stmFirst);
  conn_->WriteData("b", 0, TwsStreaming::stmContinue);
  conn_->WriteData("c", 0, TwsStreaming::stmLast);
  EXPECT_EQ(Frames(Received(9)), (std::vector<std::string>{"1:0:a", "0:0:b", "0:1:c"}));
  // Nothing while not enabled.
  conn_->SetEnabled(false);
  conn_->WriteData("dropped");
  EXPECT_EQ(Received(1, 100), "");
  EXPECT_GT(conn_->SendBytes.load(), 0);
}

// The HTTP head goes out once, ahead of the first event. Plain text gets a "data: " prefix, while
// text that already brings its own event and data fields is sent unchanged; a blank line ends
// both.
TEST_F(WSConnectionTest, ServerSentEvents) {
  conn_->Transport = TwsTransport::trpSSE;
  conn_->WriteData("first");
  conn_->WriteData("event: update\ndata: x");
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
      "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
      "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\nPragma: no-cache\r\nConnection: close\r\n\r\n";
  const std::string want = head + "data: first\r\n\r\n" + "event: update\ndata: x\r\n\r\n";
  EXPECT_EQ(Received(want.size()), want);
}

TEST_F(WSConnectionTest, HttpReplies) {
  conn_->SetAltSvc("Alt-Svc: h2=\":443\"");
  conn_->WriteHTTPResponse("body", "text/plain", 0, {"X-A: 1"}, 404);
  std::string want =
      "HTTP/1.1 404 OK\r\nCache-Control: no-cache\r\nContent-Type: text/plain\r\nAlt-Svc: h2=\":443\"\r\nX-A: 1\r\n"
      "Server: " +
      conn_->Software() + "\r\n\r\nbody";
  // Each reply is read to its exact length, so the next comparison starts at the first byte of the
  // next reply.
  EXPECT_EQ(Received(want.size()), want);
  conn_->WriteHTTPStatus(401, "Unauthorized", 0, {"WWW-Authenticate: Basic"});
  want = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n";
  EXPECT_EQ(Received(want.size()), want);
  conn_->WriteHTTPRedirect("/there", {});
  want = "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: /there\r\nServer: " + conn_->Software() +
         "\r\n\r\n";
  EXPECT_EQ(Received(want.size()), want);
}

// A text message on this transport runs from a 0x00 byte to a 0xFF byte and carries no length, so
// the reader has to hold "hel" until the end byte arrives.
TEST_F(WSConnectionTest, Hixie76Transport) {
  conn_->Transport = TwsTransport::trpHixie76;
  conn_->Specification = TwsSpecification::spHixie76;
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  Send(std::string("\x00hel", 4));
  Pump();
  EXPECT_TRUE(messages_.empty());
  // The first 0xFF ends "hello"; the following 0xFF 0x00 is the peer's closing handshake.
  Send(std::string("lo\xff\xff\x00", 5));
  Pump();
  EXPECT_EQ(messages_, std::vector<std::string>{"hello"});
  EXPECT_EQ(Received(2), std::string("\xff\x00", 2));  // the closing handshake answered
  conn_->WriteData("hi");
  plat::MemoryStream bin(std::string("b"));
  conn_->WriteData(bin);  // no binary data on Hixie-76
  EXPECT_EQ(Received(4), std::string("\x00hi\xff", 4));
}

TEST_F(WSConnectionTest, RawTcpMessagesCutAtTheMarker) {
  conn_->Transport = TwsTransport::trpTCP;
  // The marker may lie in the middle of what was read, as in "one\r\ntw", so looking at the end of
  // the data alone would miss it.
  conn_->TCPEndOfFrameScanBuffer = TtcpEOFScanBuffer::eofScanAllBytes;
  // The two calls build one marker of two bytes, CR then LF, and not two alternative markers.
  conn_->AddTCPEndOfFrame('\r');
  conn_->AddTCPEndOfFrame('\n');
  std::vector<std::string> got;
  conn_->SetOnBinary([&](const TqirWSConnectionPtr&, plat::MemoryStream& d) { got.emplace_back(d.view()); });
  Send("one\r\ntw");
  Pump();
  Send("o\r\nthree");
  Pump();
  // The marker stays part of the delivered message, and "tw" is kept until the rest of it comes.
  // "three" has no marker yet and remains pending.
  EXPECT_EQ(got, (std::vector<std::string>{"one\r\n", "two\r\n"}));
  conn_->WriteData("raw bytes");
  EXPECT_EQ(Received(9), "raw bytes");
  // A message growing beyond the bound ends the connection with 1009.
  conn_->MaxMessageSize = 16;
  // The 5 pending bytes of "three" and these 20 make 25 without a marker, which is over the bound
  // of 16.
  Send(std::string(20, 'x'));
  tcp_->check_for_data(2000);
  EXPECT_THROW(conn_->DoReadData(true), TqirWSException);
  EXPECT_TRUE(conn_->Disconnected());
}

TEST_F(WSConnectionTest, AddressesAndDrop) {
  EXPECT_EQ(conn_->GetIP(), "127.0.0.1");
  EXPECT_GT(conn_->GetPort(), 0);
  EXPECT_EQ(conn_->GetLocalIP(), "127.0.0.1");
  EXPECT_EQ(conn_->GetIPVersion(), TwsIPVersion::ipV4);
  EXPECT_TRUE(conn_->GetActive());
  conn_->DropConnection();
  EXPECT_TRUE(conn_->Disconnected());
  EXPECT_FALSE(conn_->GetActive());
  // Dropped without a close frame.
  EXPECT_EQ(Received(1, 300), "");
}

// Counts the writes a connection makes.
class WriteCounter : public plat::Intercept {
 public:
  void sent(std::span<const std::uint8_t> bytes) override { sizes.push_back(bytes.size()); }
  // One entry for each call of sent, so the number of entries is the number of writes and each
  // value is the size of one.
  std::vector<size_t> sizes;
};

// Header and payload of a frame leave in one write (one TCP segment train,
// one TLS record run): a frame split over two writes waits on Nagle and
// delayed ACK at the peer.
TEST_F(WSConnectionTest, EachFrameGoesOutInOneWrite) {
  auto counter = std::make_shared<WriteCounter>();
  tcp_->set_intercept(counter);
  // The sizes sit on the borders of the length encodings: 125 is the last to fit in 7 bits, 126
  // the first to need 16 bits, and 65536 the first to need 64.
  for (size_t n : {size_t(5), size_t(125), size_t(126), size_t(65536), size_t(300000)}) {
    counter->sizes.clear();
    conn_->WriteData(std::string(n, 'r'));
    // An unmasked header takes 2 bytes, plus 2 or 8 for an extended length. For 300000 bytes of
    // payload, a single write of 300010 is expected.
    const size_t header = n < 126 ? 2 : n <= 0xFFFF ? 4 : 10;
    EXPECT_EQ(counter->sizes, std::vector<size_t>{header + n}) << n;
    EXPECT_EQ(Received(header + n).size(), header + n) << n;
  }
}

// The message buffer is kept between messages (no allocation, no page
// faults for the next one), a very large one is not, and an idle
// connection gives it back.
TEST_F(WSConnectionTest, MessageBufferIsReusedAndGivenBackWhenIdle) {
  auto capacity = [&] { return conn_->DataMessage().Stream().bytes().capacity(); };
  Send(ClientFrame(TOpcode::opBinary, std::string(65536, 'b')));
  Pump();
  // The capacity is looked at after a further small message, so it shows what the large one left
  // behind.
  Send(ClientFrame(TOpcode::opText, "small"));
  Pump();
  ASSERT_EQ(messages_, std::vector<std::string>{"small"});
  EXPECT_GE(capacity(), 65536u) << "kept for the next message";
  Send(ClientFrame(TOpcode::opBinary, std::string(kqirKeepBuffer + 1000, 'c')));
  Pump();
  Send(ClientFrame(TOpcode::opText, "after"));
  Pump();
  EXPECT_LE(capacity(), kqirKeepBuffer) << "a very large buffer is given back";
  conn_->ReleaseIdleBuffers();
  EXPECT_LT(capacity(), 64u);
  Send(ClientFrame(TOpcode::opText, "again"));
  Pump();
  EXPECT_EQ(messages_.back(), "again");
}

// A binary message is handed over without a copy: MsgBinaryReceived takes
// the reader's buffer and the reader takes the former one. Each message must
// arrive whole and alone, whatever the sizes before it, fragmented or not.
TEST_F(WSConnectionTest, BinaryMessagesArriveWholeWhileBuffersChangePlaces) {
  std::vector<std::string> got;
  conn_->SetOnBinary([&](const TqirWSConnectionPtr& c, plat::MemoryStream& s) {
    got.push_back(s.read_all());
    // Checked inside the event, where the stream handed over and MsgBinaryReceived must show the
    // same bytes.
    EXPECT_EQ(c->MsgBinaryReceived().view(), got.back());
  });
  // Fills with a run of 13 characters starting at the seed ('a' gives a to m, then a again), so
  // shifted bytes or leftovers of another message change the content and not just the length.
  auto payload = [](size_t n, char seed) {
    std::string p(n, seed);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(seed + i % 13);
    return p;
  };
  // Large and small sizes alternate, and one message is empty, so bytes left from a longer message
  // would show up in a shorter one.
  const std::vector<std::string> sent = {payload(65536, 'a'), payload(10, 'b'), payload(70000, 'c'),
                                         payload(3, 'd'), payload(0, 'e'), payload(40000, 'f')};
  for (const auto& m : sent) {
    Send(ClientFrame(TOpcode::opBinary, m));
    Pump();
  }
  // Fragments append to the buffer the reader got back.
  Send(ClientFrame(TOpcode::opBinary, "frag-", true));
  Send(ClientFrame(TOpcode::opContinuation, payload(30000, 'g')));
  Pump();
  std::vector<std::string> want = sent;
  want.push_back("frag-" + payload(30000, 'g'));
  ASSERT_EQ(got.size(), want.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing tens of thousands of characters.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "message " << i;
  EXPECT_EQ(conn_->MsgBinaryReceived().view(), want.back());
}

// Frames reach the transport cut anywhere (inside a header, a length, the
// mask or the payload): each read step goes on where the last one stopped,
// messages arrive whole and every byte is counted once.
TEST_F(WSConnectionTest, FramesCutAnywhereAreReadWhole) {
  conn_->ReadTimeOut = 0;
  std::vector<std::string> binaries;
  conn_->SetOnBinary([&](const TqirWSConnectionPtr&, plat::MemoryStream& s) { binaries.push_back(s.read_all()); });
  const std::string mid(300, 'm');    // 16-bit length
  const std::string big(65600, 'z');  // 64-bit length
  // The "two" message is interrupted by a ping and finished by the big continuation, so a cut can
  // also fall while a message is half collected and a control frame is being read.
  const std::string wire = ClientFrame(TOpcode::opText, "one") + ClientFrame(TOpcode::opBinary, mid) +
                           ClientFrame(TOpcode::opText, "two", true) + ClientFrame(TOpcode::opPing, "p") +
                           ClientFrame(TOpcode::opContinuation, big) + ClientFrame(TOpcode::opBinary, "");
  // A cut of 1 splits at each byte, 7 and 4093 make the cuts fall at changing places within the
  // frames, and the last size delivers everything in one piece.
  for (size_t cut : {size_t{1}, size_t{7}, size_t{4093}, wire.size()}) {
    messages_.clear();
    binaries.clear();
    // The counter runs on across the rounds, so only its growth within a round can be compared.
    const int64_t before = conn_->RecBytes.load();
    for (size_t i = 0; i < wire.size(); i += cut) {
      Send(std::string_view(wire).substr(i, cut));
      ASSERT_TRUE(tcp_->check_for_data(5000));
      // One step for each piece, with no pumping afterwards: a step must use up all that has
      // arrived, which the input_size check below confirms.
      conn_->DoReadData(true);
    }
    EXPECT_EQ(messages_, (std::vector<std::string>{"one", "two" + big})) << "cut " << cut;
    EXPECT_EQ(binaries, (std::vector<std::string>{mid, ""})) << "cut " << cut;
    EXPECT_EQ(conn_->RecBytes.load() - before, static_cast<int64_t>(wire.size())) << "cut " << cut;
    EXPECT_EQ(tcp_->input_size(), 0u) << "cut " << cut;
    // The pong is two header bytes and "p". Reading it in each round also leaves the wire empty
    // for the next.
    EXPECT_EQ(Frames(Received(3)), std::vector<std::string>{"10:1:p"}) << "cut " << cut;
    EXPECT_FALSE(conn_->Disconnected());
  }
}

TEST_F(WSConnectionTest, OversizedFrameClosesWith1009BeforeAllocating) {
  conn_->MaxMessageSize = 1024;
  // 0x82 is a final binary frame and 0xFF announces a mask and a 64-bit length, here 0x100000000,
  // or 4294967296 bytes. Neither mask nor payload follows, so the refusal has to come from the
  // length alone.
  Send(std::string("\x82\xFF\x00\x00\x00\x01\x00\x00\x00\x00", 10));
  tcp_->check_for_data(2000);
  EXPECT_THROW(conn_->DoReadData(true), TqirWSException);
  EXPECT_EQ(Frames(Received(4)), std::vector<std::string>{"8:1:" + ClosePayload(1009)});
}

// Messages compressed in one context depend on those before them, so compressing and writing must
// happen as one step. If two threads could swap frames in between, the peer would inflate garbage.
TEST_F(WSConnectionTest, CompressedWritesFromTwoThreadsStayInOrder) {
  conn_->Extensions().SetMode(TwsApplicationMode::appServer);
  conn_->Extensions().PerMessage_Deflate.Enabled = true;
  conn_->Extensions().DecodeExtensions("permessage-deflate");
  ASSERT_TRUE(conn_->Extensions().Compression());
  {
    plat::MemoryStream probe(std::string(1000, 'x'));
    // The trial runs through a separate extensions object, so the connection has compressed
    // nothing before the messages under test.
    TqirWSExtensions copy;
    copy.Assign(conn_->Extensions());
    copy.DecodeExtensions("permessage-deflate");
    copy.WriteStream(probe);
    if (probe.size() >= 1000) GTEST_SKIP() << "permessage-deflate does not compress yet";
  }
  constexpr int kPerThread = 150;
  std::atomic<int> failures{0};
  // An exception leaving a thread's function would terminate the whole test program, so it is
  // counted here and checked after the join.
  auto writer = [&](char tag) {
    try {
      for (int i = 0; i < kPerThread; ++i)
        conn_->WriteData(std::string(1, tag) + std::to_string(i) + std::string(200, tag));
    } catch (...) {
      ++failures;
    }
  };
  std::string wire;
  // Reads alongside the writers, so that they don't come to a halt on a full socket buffer.
  std::thread reader([&] {
    // Enough for every compressed message; ends when the writers are done.
    wire = Received(SIZE_MAX, 3000);
  });
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  // Reading then meets the end of the stream, so Received returns without waiting for its full
  // time-out.
  shutdown(peer_, SHUT_RD);
  reader.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_FALSE(wire.empty());
  // RSV1 on every (compressed) frame.
  EXPECT_EQ(static_cast<uint8_t>(wire[0]) & 0x40, 0x40);
  const auto out = Lines(RunPeer("inflate", Hex(wire) + "\n"));
  ASSERT_EQ(out.size(), 1u);
  std::istringstream in(out[0]);
  int next_a = 0, next_b = 0;
  for (std::string m; std::getline(in, m, ';');) {
    ASSERT_EQ(m.substr(0, 2), "1,") << m;
    const std::string text = Unhex(m.substr(2));
    // How the two threads interleave is left open, but each must keep its own order: a0, b0, a1
    // passes, while a1 ahead of a0 fails because next_a is still 0.
    int& next = text[0] == 'a' ? next_a : next_b;
    ASSERT_EQ(text, std::string(1, text[0]) + std::to_string(next) + std::string(200, text[0]));
    ++next;
  }
  EXPECT_EQ(next_a, kPerThread);
  EXPECT_EQ(next_b, kPerThread);
}

TEST_F(WSConnectionTest, ClientLogShowsFramesDecoded) {
  char path[] = "/tmp/qir_ws_log_XXXXXX";
  // mkstemp creates the file and fills in its name; the descriptor is not needed, as the log
  // writer opens the file by path.
  close(mkstemp(path));
  auto log = std::make_shared<TqirWSIdLogFileClient>(std::make_shared<TqirLogFileWriter>(path));
  log->UnMaskFrames = true;
  tcp_->set_intercept(log);
  conn_->Masked = true;
  conn_->WriteData("hello log");
  // A masked frame has four more header bytes: 2 + 4 and the 9 of "hello log". The bytes are
  // dropped; the call only waits until the frame has passed.
  Received(6 + 9);
  std::ifstream f(path);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  unlink(path);
  EXPECT_NE(text.find("Sent "), std::string::npos) << text;
  EXPECT_NE(text.find("[text] hello log"), std::string::npos) << text;
  // The masked bytes themselves are not logged.
  EXPECT_EQ(text.find(" Sent: "), std::string::npos) << text;
}

}  // namespace
}  // namespace qir
