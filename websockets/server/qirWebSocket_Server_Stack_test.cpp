// The connection threads' stack: the deepest read loop (TLS handshake and
// records, permessage-deflate agreed, large and fragmented messages,
// pings, the close handshake) runs on the default stack size, and the
// stack it touched is measured against it.
#include "websockets/server/qirWebSocket_Server.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "testing/NetTestKit.h"
#include "testing/ServerTestKit.h"

namespace qir {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Bytes of the calling thread's stack that were ever written: the stack of
// a new thread starts zeroed, so the lowest non-zero byte marks the depth.
size_t StackTouched(size_t* size_out) {
  pthread_attr_t a;
  if (pthread_getattr_np(pthread_self(), &a) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&a, &low, &size);
  pthread_attr_destroy(&a);
  *size_out = size;
  const volatile unsigned char* p = static_cast<const unsigned char*>(low);
  size_t i = 0;
  while (i < size && p[i] == 0) ++i;
  return size - i;
}

class StackServer : public TqirWebSocketServer {
 public:
  StackServer() {
    SetNotifyEvents(TwsNotifyEvent::neNoSync);
    SetPort(0);
    Bindings() = {{"127.0.0.1", 0}};
    SetOnMessage([](const TqirWSConnectionPtr& c, const std::string& t) { c->WriteData(t); });
    SetOnBinary([](const TqirWSConnectionPtr& c, plat::MemoryStream& d) { c->WriteData(d); });
  }
  ~StackServer() override { DestroyServer(); }
  std::atomic<size_t> deepest{0};
  std::atomic<size_t> stack{0};

 protected:
  void DoServerDisconnect(plat::ServerContext& AContext) override {
    TqirWebSocketServer::DoServerDisconnect(AContext);
    if (kSanitized) return;  // instrumented frames; reading dead ones is not allowed there
    size_t size = 0;
    const size_t used = StackTouched(&size);
    stack = size;
    size_t was = deepest.load();
    while (used > was && !deepest.compare_exchange_weak(was, used)) {
    }
  }
};

// The peer: python3-websockets over TLS with permessage-deflate.
const char* kPeer = R"PY(
import asyncio, os, ssl, sys, websockets
async def main(port, ca):
    ctx = ssl.create_default_context(cafile=ca)
    async with websockets.connect(f"wss://localhost:{port}/", ssl=ctx, max_size=None,
                                  compression="deflate") as ws:
        assert ws.extensions, "no extension agreed"
        text = "deep stack " * 100000
        await ws.send(text)
        assert await ws.recv() == text
        data = os.urandom(300000)
        await ws.send(data)
        assert await ws.recv() == data
        await ws.send(["frag", "mented ", "message"])
        assert await ws.recv() == "fragmented message"
        await ws.ping(b"p")
    print("ok")
asyncio.run(main(int(sys.argv[1]), sys.argv[2]))
)PY";

TEST(ServerStack, DeepestReadLoopFitsTheConnectionStack) {
  if (!testkit::HavePythonModule("websockets")) GTEST_SKIP() << "python3-websockets missing";
  const auto& certs = plat::testkit::Certs::get();
  StackServer s;
  s.SSL = true;
  s.SSLOptions.CertFile = certs.server_cert;
  s.SSLOptions.KeyFile = certs.server_key;
  s.Extensions().PerMessage_Deflate.Enabled = true;
  s.SetActive(true);
  const auto b = s.ActiveBindings();
  ASSERT_FALSE(b.empty());
  testkit::TempDir dir("stack");
  const auto script = dir.Write("peer.py", kPeer);
  const std::string out = testkit::Shell("timeout 60 /usr/bin/python3 " + script.string() + " " +
                                         std::to_string(b[0].port) + " " + certs.ca + " 2>&1");
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
  s.SetActive(false);
  if (kSanitized) return;
  std::fprintf(stderr, "deepest read loop: %zu of %zu stack bytes\n", s.deepest.load(), s.stack.load());
  EXPECT_GE(s.stack.load(), plat::kDefaultConnectionStackSize);
  EXPECT_GT(s.deepest.load(), 0u);
  // Room to spare for paths this peer does not reach.
  EXPECT_LT(s.deepest.load(), plat::kDefaultConnectionStackSize / 2);
}

}  // namespace
}  // namespace qir
