/*
 * Builds small archives in temporary folders, extracts them and compares the counts and the files
 * on disk. Name cleaning is first checked alone with a table. Further tests cover names that point
 * outside, links already lying in the target, damaged bytes and the size limit, which have to end
 * in a skipped entry or a ZipError.
 */
#include "platform/zip/ZipExtract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/TempDir.h"
#include "testing/ZipBuild.h"

namespace fs = std::filesystem;

namespace {

using ziptest::Item;
using ziptest::make_zip;

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every path below `root`, relative, sorted.
std::vector<std::string> tree(const std::string& root) {
  // Real folders get a trailing "/" and links do not, so a link in place of a folder changes the
  // listing.
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ZipSafeEntryPath, NamesTable) {
  // An empty second text means refused. Only a whole ".." segment counts, so "a..b/..c" passes
  // unchanged, and a final backslash marks a folder just as "/" does.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "index.html"},
      {"css/site.css", "css/site.css"},
      {"css\\site.css", "css/site.css"},
      {"img/", "img/"},
      {"./a//b/./c", "a/b/c"},
      {"a/b\\", "a/b/"},
      {"../evil", ""},
      {"..\\evil", ""},
      {"a/../../evil", ""},
      {"a/../b", ""},
      {"a\\..\\..\\evil", ""},
      {"/etc/passwd", ""},
      {"\\evil", ""},
      {"//server/share/x", ""},
      {"C:/Windows/x", ""},
      {"c:\\x", ""},
      {"..", ""},
      {".", ""},
      {"./", ""},
      {"", ""},
      {"a..b/..c", "a..b/..c"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(plat::zip_safe_entry_path(in), want) << in;
}

TEST(ZipExtract, RestoresPathsCreatesFoldersOverwrites) {
  TempDir dir;
  std::string target = dir.file("web/root");
  fs::create_directories(target);
  // This file is also in the archive and must be replaced; keep.txt is not and must survive.
  std::ofstream(target + "/index.html") << "old";
  std::ofstream(target + "/keep.txt") << "kept";
  // The binary content starts with a zero byte, so its length of 3 is given explicitly; otherwise
  // the string would be empty.
  std::string zip = make_zip(dir, {{"index.html", "<html>new</html>"},
                                   {"js\\app.js", "let a;"},
                                   {"deep/er/file.bin", std::string("\0\1\2", 3)},
                                   {"empty/", "", true},
                                   {"zero.txt", ""}});
  plat::ZipExtractResult r = plat::zip_extract(zip, target);
  EXPECT_EQ(r.files, 4u);
  // Only the stored "empty/" entry counts. The folders js, deep and er are made for the files in
  // them and are not counted.
  EXPECT_EQ(r.folders, 1u);
  EXPECT_EQ(r.refused, 0u);
  EXPECT_EQ(read(target + "/index.html"), "<html>new</html>");
  EXPECT_EQ(read(target + "/js/app.js"), "let a;");
  EXPECT_EQ(read(target + "/deep/er/file.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(read(target + "/keep.txt"), "kept");
  EXPECT_TRUE(fs::is_directory(target + "/empty"));
  // The output file is opened before the first read, so an entry without data still leaves an
  // empty file.
  EXPECT_TRUE(fs::is_regular_file(target + "/zero.txt"));
}

TEST(ZipExtract, CreatesMissingTarget) {
  TempDir dir;
  std::string zip = make_zip(dir, {{"a.txt", "A"}});
  plat::zip_extract(zip, dir.file("x/y/z"));
  EXPECT_EQ(read(dir.file("x/y/z/a.txt")), "A");
}

TEST(ZipExtract, HostileEntriesStayInsideTarget) {
  TempDir dir;
  std::string target = dir.file("inst/app");
  fs::create_directories(target);
  // A neighbour of the target folder, exactly where "../gateway.ini" would land.
  std::ofstream(dir.file("inst/gateway.ini")) << "ini";
  std::string zip = make_zip(dir, {{"../gateway.ini", "pwned"},
                                   {"..\\gateway.ini", "pwned"},
                                   {"sub\\..\\..\\gateway.ini", "pwned"},
                                   {"/tmp/qir-zip-abs-evil", "pwned"},
                                   {"C:/evil.txt", "pwned"},
                                   {"link", "/etc", false, true},
                                   {"link/passwd", "inside"},
                                   {"good.txt", "good"}});
  plat::ZipExtractResult r = plat::zip_extract(zip, target);
  // Three names with "..", one absolute path, one drive letter and the link entry make six.
  EXPECT_EQ(r.refused, 6u);
  EXPECT_EQ(r.files, 2u);
  EXPECT_EQ(read(dir.file("inst/gateway.ini")), "ini");
  EXPECT_FALSE(fs::exists("/tmp/qir-zip-abs-evil"));
  // The link entry was not created: "link" became a plain folder.
  EXPECT_FALSE(fs::is_symlink(target + "/link"));
  // The refused link leaves its name free, so the next entry can create a real folder there.
  EXPECT_EQ(read(target + "/link/passwd"), "inside");
  // The full listing shows that nothing else appeared anywhere in the temporary folder.
  EXPECT_EQ(tree(dir.path), (std::vector<std::string>{"inst/", "inst/app/", "inst/app/good.txt", "inst/app/link/",
                                                      "inst/app/link/passwd", "inst/gateway.ini"}));
}

TEST(ZipExtract, NeverWritesThroughLinksAlreadyInTarget) {
  TempDir dir;
  std::string target = dir.file("app");
  std::string outside = dir.file("outside");
  fs::create_directories(target);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, target + "/dirlink");
  // f.txt does not exist, so writing through this link would create it, and the emptiness check at
  // the end would notice.
  fs::create_symlink(outside + "/f.txt", target + "/filelink");
  // The first name meets the link while folders are opened, the second when the output file itself
  // is opened.
  for (const char* name : {"dirlink/x.txt", "filelink"}) {
    std::string zip = make_zip(dir, {{name, "pwned"}});
    EXPECT_THROW(plat::zip_extract(zip, target), plat::ZipError) << name;
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(ZipExtract, DamagedArchivesRaise) {
  TempDir dir;
  std::string good = make_zip(dir, {{"a.txt", std::string(10000, 'a')}});
  // The empty text is rejected before libzip sees it. The last case loses only 10 bytes, which
  // damages the end record of the archive.
  const std::string cases[] = {
      "",
      "not a zip at all",
      good.substr(0, good.size() / 2),
      good.substr(0, good.size() - 10),
  };
  for (const std::string& c : cases) EXPECT_THROW(plat::zip_extract(c, dir.file("t")), plat::ZipError) << c.size();
  // A flipped byte inside the compressed data fails the CRC check.
  std::string bad = good;
  // A local header has 30 fixed bytes and the name "a.txt" adds 5, so without extra fields the
  // data begins at 35 and byte 40 lies inside it.
  bad[40] ^= 0x55;
  EXPECT_THROW(plat::zip_extract(bad, dir.file("t2")), plat::ZipError);
}

TEST(ZipExtract, SizeBoundStopsInflation) {
  TempDir dir;
  std::string zip = make_zip(dir, {{"big.bin", std::string(1 << 20, '\0')}});
  // Proves that the archive is far smaller than the 1048576 bytes it unpacks to, so the limit has
  // to act on unpacked data.
  EXPECT_LT(zip.size(), 20000u);
  plat::ZipExtractOptions opt;
  // With full blocks of 65536 bytes the first one fits, and the second brings the total to 131072
  // and throws.
  opt.max_total_bytes = 100000;
  EXPECT_THROW(plat::zip_extract(zip, dir.file("t"), opt), plat::ZipError);
  // A limit equal to the content is enough. The target is the same as before, so the partial file
  // of the failed run is overwritten.
  opt.max_total_bytes = 1 << 20;
  EXPECT_EQ(plat::zip_extract(zip, dir.file("t"), opt).files, 1u);
}

TEST(ZipExtract, FromFile) {
  TempDir dir;
  std::string zip = make_zip(dir, {{"c.txt", "custom"}});
  // The temporary stream closes at the end of the statement, so the archive is complete before it
  // is opened.
  std::ofstream(dir.file("custom.zip"), std::ios::binary) << zip;
  plat::zip_extract_file(dir.file("custom.zip"), dir.file("t"));
  EXPECT_EQ(read(dir.file("t/c.txt")), "custom");
  // A missing archive is reported as a ZipError like a damaged one, so callers need to catch one
  // type only.
  EXPECT_THROW(plat::zip_extract_file(dir.file("missing.zip"), dir.file("t")), plat::ZipError);
}

}  // namespace
