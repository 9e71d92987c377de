#include "platform/net/InputBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace plat {
namespace {

TEST(InputBuffer, ConsumeExtractAndPutBackKeepOrder) {
  InputBuffer b;
  b.append(std::string_view("hello world"));
  EXPECT_EQ(b.text(), "hello world");
  std::string out;
  EXPECT_EQ(b.extract(out, 6), 6u);
  EXPECT_EQ(out, "hello ");
  b.put_back(std::string_view("HELLO "));  // fits in the consumed front
  EXPECT_EQ(b.text(), "HELLO world");
  b.consume(100);  // more than buffered: empties
  EXPECT_TRUE(b.empty());
  b.put_back(std::string_view("xy"));  // no room in front: relaid out
  b.append(std::string_view("z"));
  EXPECT_EQ(b.text(), "xyz");
  b.put_back(std::string_view("0123456789"));
  EXPECT_EQ(b.text(), "0123456789xyz");
}

TEST(InputBuffer, InterleavedAppendConsumeMatchesModel) {
  // Against a std::string model: a pattern of appends, consumes and
  // put-backs of varying sizes crossing the compaction and growth paths.
  InputBuffer b;
  std::string model;
  unsigned seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  char c = 0;
  for (int round = 0; round < 2000; ++round) {
    const unsigned op = next() % 3, n = (next() >> 8) % 5000;
    if (op == 0) {
      std::string chunk(n, '\0');
      for (auto& ch : chunk) ch = c++;
      b.append(chunk);
      model += chunk;
    } else if (op == 1) {
      std::string out;
      b.extract(out, n);
      ASSERT_EQ(out, model.substr(0, std::min<std::size_t>(n, model.size())));
      model.erase(0, std::min<std::size_t>(n, model.size()));
      if (!out.empty() && next() % 2) {
        const std::size_t k = (next() >> 4) % out.size() + 1;
        b.put_back(std::string_view(out).substr(out.size() - k));
        model.insert(0, out.substr(out.size() - k));
      }
    } else {
      std::uint8_t* p = b.prepare(n);
      for (unsigned i = 0; i < n / 2; ++i) p[i] = static_cast<std::uint8_t>(c++);
      b.commit(n / 2);
      for (unsigned i = 0; i < n / 2; ++i) model += static_cast<char>(p[i]);
    }
    ASSERT_EQ(b.size(), model.size());
    ASSERT_EQ(b.text(), model);
  }
}

TEST(InputBuffer, Find) {
  InputBuffer b;
  b.append(std::string_view("GET / HTTP/1.1\r\nHost: a\r\n\r\nbody"));
  b.consume(4);
  EXPECT_EQ(b.find("\r\n\r\n"), 19u);
  EXPECT_EQ(b.find("\r\n"), 10u);
  EXPECT_EQ(b.find("\r\n", 11), 19u);
  EXPECT_EQ(b.find("nope"), InputBuffer::npos);
  EXPECT_EQ(b.find("x", 1000), InputBuffer::npos);
  EXPECT_EQ(b.find(""), 0u);
}

TEST(InputBuffer, ThreadSpareGoesRoundWithoutHoldingLargeBlocks) {
  // On a thread of its own: the spare is per thread.
  std::thread([] {
    InputBuffer::keep_thread_spare();
    InputBuffer a, b;
    a.append(std::string_view("first message"));
    const auto* block = a.view().data();
    a.consume(a.size());
    a.shrink(0);
    EXPECT_EQ(a.capacity(), 0u);  // the connection holds nothing while idle
    b.append(std::string_view("second"));
    EXPECT_EQ(b.view().data(), block);  // the same allocation, handed on
    EXPECT_EQ(b.text(), "second");

    // A buffer with bytes waiting keeps them: nothing is handed on.
    b.shrink(0);
    EXPECT_EQ(b.text(), "second");

    // A large block given back is not taken for a few bytes.
    InputBuffer big;
    big.append(std::string(200 * 1024, 'x'));
    big.consume(big.size());
    big.shrink(0);
    InputBuffer small;
    small.append(std::string_view("abcd"));
    EXPECT_EQ(small.capacity(), 4u);
    EXPECT_EQ(small.text(), "abcd");
    // ... but for a message of about its size.
    InputBuffer next;
    next.append(std::string(150 * 1024, 'y'));
    EXPECT_EQ(next.capacity(), 200u * 1024);
    EXPECT_EQ(next.text(), std::string(150 * 1024, 'y'));
  }).join();
}

}  // namespace
}  // namespace plat
