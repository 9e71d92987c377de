/*
 * Exercises the file stream on real files in a temporary folder: reading back, deletion or keeping
 * at destruction, unique names under concurrency, and the size limit. Dir must be declared before
 * the streams, so that they close before the folder is removed.
 */
#include "websockets/core/base/qirBase_FileStream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "websockets/core/protocol/qirWebSocket_Const.h"

namespace qir {
namespace {

namespace fs = std::filesystem;

struct Dir {
  // The process id keeps test processes running at the same time out of each other's folders,
  // which Count relies on.
  fs::path path = fs::temp_directory_path() / ("qir_fs_" + std::to_string(::getpid()));
  Dir() { fs::create_directories(path); }
  ~Dir() { fs::remove_all(path); }
  size_t Count() const { return static_cast<size_t>(std::distance(fs::directory_iterator(path), {})); }
};

TEST(TqirFileStream, ReadsBackAndRemovesItsFileUnlessKept) {
  Dir d;
  std::string name;
  {
    auto s = TqirFileStream::CreateUnique(d.path.string() + "/", ".qir_ps");
    name = s->FileName();
    EXPECT_EQ(fs::path(name).parent_path(), d.path);
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    s->write(std::string_view("hello "));
    s->write(std::string_view("world"));
    EXPECT_EQ(s->size(), 11u);
    s->seek(6);
    // Zeroed, so the five bytes read are followed by a terminator.
    char buf[16] = {};
    EXPECT_EQ(s->read(buf, sizeof buf), 5u);
    EXPECT_EQ(std::string(buf), "world");
    EXPECT_EQ(s->read(buf, sizeof buf), 0u);
  }
  EXPECT_FALSE(fs::exists(name));
  {
    auto s = TqirFileStream::CreateUnique(d.path.string() + "/", ".qir_ps");
    name = s->FileName();
    s->write(std::string_view("raw"));
    s->SetKeep(true);
  }
  EXPECT_EQ(fs::file_size(name), 3u);
}

TEST(TqirFileStream, NamesAreUniqueAcrossThreads) {
  Dir d;
  // Sized up front: each thread fills its own slot, so no lock is needed and nothing moves.
  std::vector<std::unique_ptr<TqirFileStream>> streams(64);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < streams.size(); ++i)
    threads.emplace_back([&, i] { streams[i] = TqirFileStream::CreateUnique(d.path.string() + "/", ".qir_ps"); });
  for (auto& t : threads) t.join();
  std::set<std::string> names;
  for (auto& s : streams) names.insert(s->FileName());
  EXPECT_EQ(names.size(), streams.size());
  EXPECT_EQ(d.Count(), streams.size());
  streams.clear();
  EXPECT_EQ(d.Count(), 0u);
}

TEST(TqirFileStream, BoundedWritesAndMissingFolder) {
  Dir d;
  auto s = TqirFileStream::CreateUnique(d.path.string() + "/", ".qir_ps");
  s->SetMaxSize(10);
  s->write(std::string_view("0123456789"));
  // Ten bytes are in and the limit is ten, so one more raises and the size stays 10.
  EXPECT_THROW(s->write(std::string_view("x")), TqirWSException);
  EXPECT_EQ(s->size(), 10u);
  // The missing folder is not a name collision, so creation fails without retries.
  EXPECT_THROW(TqirFileStream::CreateUnique((d.path / "missing/").string(), ".qir_ps"), TqirWSException);
}

}  // namespace
}  // namespace qir
