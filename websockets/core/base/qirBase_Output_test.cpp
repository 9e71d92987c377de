#include "websockets/core/base/qirBase_Output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qir {
namespace {

// Many threads gather numbered records and flush: every record is written
// once, each thread's in its order, and never two writes at a time.
TEST(GatheredOutput, EveryByteWrittenOnceByOneWriterAtATime) {
  // A small bound: writers also wait for each other; large records: the
  // buffers written are taken again for gathering.
  for (const auto& [bound, pad] : {std::pair<size_t, size_t>{64, 0}, {8192, 700}}) {
    SCOPED_TRACE(bound);
    TqirGatheredOutput out(bound);
    std::string written;
    std::atomic<int> inWrite{0};
    std::atomic<bool> overlapped{false};
    auto write = [&](std::string_view chunk) {
      if (inWrite.fetch_add(1) != 0) overlapped = true;
      written.append(chunk);
      std::this_thread::yield();
      inWrite.fetch_sub(1);
    };
    constexpr int kThreads = 8, kRecords = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t, pad = pad] {
        for (int i = 0; i < kRecords; ++i) {
          const std::string rec = std::to_string(t) + ":" + std::to_string(i) + std::string(pad, '.') + ";";
          if (out.Append(rec) || i % 7 == 0) out.Flush(write);
        }
        out.Flush(write);
      });
    for (auto& th : threads) th.join();
    out.Flush(write, true);
    EXPECT_FALSE(overlapped.load());
    std::map<int, int> next;
    size_t pos = 0;
    while (pos < written.size()) {
      const size_t colon = written.find(':', pos), semi = written.find(';', pos);
      ASSERT_NE(semi, std::string::npos);
      const int t = std::stoi(written.substr(pos, colon - pos));
      const std::string rest = written.substr(colon + 1, semi - colon - 1);
      const int i = std::stoi(rest);
      EXPECT_EQ(rest.size(), std::to_string(i).size() + pad);
      EXPECT_EQ(i, next[t]) << "thread " << t;
      next[t] = i + 1;
      pos = semi + 1;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kRecords) << "thread " << t;
  }
}

// A write that fails drops what was gathered and lets the next writer in.
TEST(GatheredOutput, FailedWriteDropsTheOutputAndFreesTheWriter) {
  TqirGatheredOutput out(1024);
  out.Append("lost");
  EXPECT_THROW(out.Flush([](std::string_view) { throw std::runtime_error("socket gone"); }), std::runtime_error);
  EXPECT_TRUE(out.Idle());
  std::string written;
  out.Append("next");
  out.Flush([&](std::string_view c) { written.append(c); });
  EXPECT_EQ(written, "next");
  EXPECT_EQ(out.Room(), 0u);
}

// While one thread writes, another's flush leaves its bytes to it unless the
// output is over the bound; Busy and Idle tell a caller that would only add
// a ping.
TEST(GatheredOutput, OthersLeaveTheirBytesToTheWriterUnlessOverTheBound) {
  TqirGatheredOutput out(8);
  std::promise<void> entered, release;
  auto releasing = release.get_future().share();
  std::string written;
  out.Append("a");
  auto writer = std::async(std::launch::async, [&] {
    out.Flush([&](std::string_view c) {
      if (written.empty()) {
        entered.set_value();
        releasing.wait();
      }
      written.append(c);
    });
  });
  entered.get_future().wait();
  EXPECT_TRUE(out.Busy());
  EXPECT_FALSE(out.Idle());
  out.Append("b");
  out.Flush([&](std::string_view) { ADD_FAILURE() << "second writer"; });  // returns at once
  EXPECT_TRUE(out.Append("12345678"));                                     // 9 bytes: over the bound of 8
  auto waiter = std::async(std::launch::async, [&] { out.Flush([&](std::string_view c) { written.append(c); }); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  writer.get();
  waiter.get();
  EXPECT_EQ(written, "ab12345678");
  EXPECT_TRUE(out.Idle());
  EXPECT_FALSE(out.Busy());
  // Gathered during another's turn: still nothing kept once it ends.
  EXPECT_EQ(out.Room(), 0u);
}

// An output keeps no buffer while idle: the buffer written goes to the
// writing thread, which gathers the next output's bytes in it. Many idle
// connections thus hold nothing, and a thread gathers in memory it has just
// used. A buffer past the kept size is let go.
TEST(GatheredOutput, IdleOutputsHoldNoRoomAndAThreadReusesTheBufferItWrote) {
  // A thread of its own: its buffer starts empty.
  std::thread([] {
    std::vector<std::unique_ptr<TqirGatheredOutput>> outs;
    for (int i = 0; i < 50; ++i) outs.push_back(std::make_unique<TqirGatheredOutput>(1 << 20));
    const std::string reply(48 * 1024, 'x');
    std::vector<const char*> buffers;
    for (auto& o : outs) {
      o->Append(reply.substr(0, 9), reply.substr(9));
      o->Flush([&](std::string_view c) {
        EXPECT_EQ(c, reply);
        buffers.push_back(c.data());
      });
      EXPECT_EQ(o->Room(), 0u);
    }
    ASSERT_EQ(buffers.size(), outs.size());
    for (const char* b : buffers) EXPECT_EQ(b, buffers.front());

    const std::string large(100 * 1024, 'y');
    outs[0]->Append(large);
    outs[0]->Flush([](std::string_view) {});
    outs[1]->Append("z");
    EXPECT_LT(outs[1]->Room(), large.size());
    outs[1]->Flush([](std::string_view c) { EXPECT_EQ(c, "z"); });
    EXPECT_EQ(outs[1]->Room(), 0u);
  }).join();
}

}  // namespace
}  // namespace qir
