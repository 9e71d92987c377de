// Storage of parsed documents: what a parse makes lives in shared blocks,
// and every container taken out of a document must stay whole however the
// document and the other containers are freed.
#include "foundation/uXJsonObj.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Many small objects, enough to need several blocks.
std::string ManyObjects(int N) {
  std::string s = "[";
  for (int i = 0; i < N; ++i) {
    if (i) s += ',';
    s += "{\"id\":" + std::to_string(i) + ",\"name\":\"a name long enough for the heap " + std::to_string(i) +
         "\",\"tags\":[\"x\",\"y\"],\"esc\":\"q\\\"" + std::to_string(i) + "\"}";
  }
  return s + "]";
}

std::string Expected(int I) {
  return "{\"id\":" + std::to_string(I) + ",\"name\":\"a name long enough for the heap " + std::to_string(I) +
         "\",\"tags\":[\"x\",\"y\"],\"esc\":\"q\\\"" + std::to_string(I) + "\"}";
}

TEST(JsonStorage, ContainersOutliveTheirDocumentAndMoveOn) {
  const std::size_t before = xjson::TJsonPool::LiveBlocks();
  const int n = 4000;
  std::unique_ptr<TXJsonObject> first, middle, last;
  std::unique_ptr<TXJsonArray> tags;
  {
    auto doc = TXJsonBaseObject::ParseUtf8(ManyObjects(n));
    auto* arr = dynamic_cast<TXJsonArray*>(doc.get());
    ASSERT_NE(arr, nullptr);
    ASSERT_EQ(arr->Count(), n);
    EXPECT_GT(xjson::TJsonPool::LiveBlocks(), before + 1);
    last = arr->ExtractObject(n - 1);
    middle = arr->ExtractObject(n / 2);
    first = arr->ExtractObject(0);
    tags = arr->GetObject(7)->ExtractArray("tags");
  }
  // The document is gone; what was taken out reads as parsed.
  EXPECT_EQ(first->ToJSON(), Expected(0));
  EXPECT_EQ(middle->ToJSON(), Expected(n / 2));
  EXPECT_EQ(last->ToJSON(), Expected(n - 1));
  EXPECT_EQ(tags->ToJSON(), "[\"x\",\"y\"]");
  EXPECT_EQ(middle->Parent(), nullptr);

  // Adopted by a document built by hand, grown past its parsed size and
  // shrunk again: the parsed lists give way to new ones.
  TXJsonObject root;
  root.SetObject("m", std::move(middle));
  TXJsonObject* m = root.GetObject("m");
  for (int i = 0; i < 50; ++i) m->SetInt("k" + std::to_string(i), i);
  m->Remove("id");
  m->SetCapacity(m->Count());
  EXPECT_EQ(m->GetInt("k49"), 49);
  EXPECT_EQ(m->GetString("esc"), "q\"" + std::to_string(n / 2));
  root.GetArray("t")->Add(std::move(tags));
  EXPECT_EQ(root.GetArray("t")->GetArray(0)->GetString(1), "y");

  first.reset();
  last.reset();
  root.Clear();
  EXPECT_EQ(xjson::TJsonPool::LiveBlocks(), before);
}

TEST(JsonStorage, ContainersFreedOnOtherThreads) {
  const std::size_t before = xjson::TJsonPool::LiveBlocks();
  const int n = 3000, threads = 4;
  auto doc = TXJsonBaseObject::ParseUtf8(ManyObjects(n));
  auto* arr = dynamic_cast<TXJsonArray*>(doc.get());
  ASSERT_NE(arr, nullptr);
  std::vector<std::vector<std::unique_ptr<TXJsonObject>>> parts(threads);
  for (int i = 0; i < n / 2; ++i) parts[static_cast<std::size_t>(i % threads)].push_back(arr->ExtractObject(0));
  std::vector<std::thread> pool;
  std::vector<int> bad(threads, 0);
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (auto& o : parts[static_cast<std::size_t>(t)]) {
        if (o->GetArray("tags")->Count() != 2) ++bad[static_cast<std::size_t>(t)];
        o.reset();
      }
    });
  doc.reset();  // the rest, on this thread, while the others free theirs
  for (auto& th : pool) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
  EXPECT_EQ(xjson::TJsonPool::LiveBlocks(), before);
}

TEST(JsonStorage, FailedAndNestedParsesGiveEverythingBack) {
  const std::size_t before = xjson::TJsonPool::LiveBlocks();
  // A syntax error late in the text: the target keeps what was read.
  std::string text = ManyObjects(500);
  text.back() = ',';
  text += "{\"id\":1,}";
  auto target = std::make_unique<TXJsonArray>();
  EXPECT_THROW(target->FromUtf8JSON(text), EJsonParserException);
  EXPECT_EQ(target->GetObject(499)->ToJSON(), Expected(499));
  // A parse started from the progress callback of another.
  struct TNested {
    std::unique_ptr<TXJsonBaseObject> Inner;
  } nested;
  auto rec = TJsonReaderProgressRec::Init(&nested, [](void* D, int Pct, std::int64_t, std::int64_t) {
    auto* s = static_cast<TNested*>(D);
    if (Pct > 0 && Pct < 100 && !s->Inner) s->Inner = TXJsonBaseObject::ParseUtf8(ManyObjects(100));
  });
  auto outer = TXJsonBaseObject::ParseUtf8(ManyObjects(300), &rec);
  ASSERT_NE(nested.Inner, nullptr);
  EXPECT_EQ(static_cast<TXJsonArray*>(nested.Inner.get())->GetObject(99)->ToJSON(), Expected(99));
  EXPECT_EQ(static_cast<TXJsonArray*>(outer.get())->GetObject(299)->ToJSON(), Expected(299));
  outer.reset();
  nested.Inner.reset();
  target.reset();
  EXPECT_EQ(xjson::TJsonPool::LiveBlocks(), before);
}

}  // namespace
