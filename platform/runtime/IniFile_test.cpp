/*
 * Exercises IniFile against real files in a fresh temporary directory for each test, covering
 * defaults, name matching, integer parsing and rewriting. A separate test at the end checks the
 * path helpers, partly through the TMPDIR variable of the process.
 */
#include "platform/runtime/IniFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/runtime/Paths.h"

namespace {

struct IniFixture : ::testing::Test {
  std::string dir, path;
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a literal.
    char tmpl[] = "/tmp/initest.XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/gateway.ini";
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before an IniFile opens it.
  void write(const std::string& s) { std::ofstream(path, std::ios::binary) << s; }
  std::string read() {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

}  // namespace

TEST_F(IniFixture, MissingFileGivesDefaults) {
  plat::IniFile ini(path);
  EXPECT_EQ(ini.read_string("web", "wstoken", "plomvek"), "plomvek");
  EXPECT_EQ(ini.read_int("web", "port", 9989), 9989);
  EXPECT_FALSE(ini.has("web", "port"));
}

TEST_F(IniFixture, NamesIgnoreCaseValuesStandAsWritten) {
  write("\xEF\xBB\xBF; comment\r\n[Web]\r\nSSL= 1\r\nDomain=example.org\r\n[APP]\nfolder=/srv/web app\n");
  plat::IniFile ini(path);
  EXPECT_EQ(ini.read_string("web", "ssl", "0"), " 1");  // not trimmed: " 1" is not "1"
  EXPECT_EQ(ini.read_string("WEB", "DOMAIN", ""), "example.org");
  EXPECT_EQ(ini.read_string("app", "Folder", ""), "/srv/web app");
  EXPECT_EQ(ini.read_string("smtp", "host", "none"), "none");
}

// The default 5 marks a rejected text. "0x" and "$" have no digits after the prefix, so parse_int
// does not take them as hexadecimal and then stops at the "x" or "$".
TEST_F(IniFixture, Integers) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {{"42", 42},   {"-7", -7},
               {"0x1F", 31}, {"0XfF", 255},
               {"$10", 16},  {"$FFFFFFFF", -1},
               {"", 5},      {"12a", 5},
               {"abc", 5},   {"0x", 5},
               {"$", 5},     {"99999999999", 5},
               {" 8 ", 8},   {"2147483647", 2147483647}};
  // A new IniFile is built for each case because the file is read only on construction.
  for (auto& c : cases) {
    write(std::string("[a]\nk=") + c.text + "\n");
    EXPECT_EQ(plat::IniFile(path).read_int("a", "k", 5), c.want) << c.text;
  }
}

TEST_F(IniFixture, WriteKeepsOtherLines) {
  write("; keep me\n[app]\nfolder=x\n[web]\nport=1\n");
  plat::IniFile ini(path);
  // Section "APP" matches "[app]", and the new line goes after "folder=x", before "[web]". The
  // replaced port line takes the caller's spelling, "PORT".
  ini.write_int("APP", "version", 7);
  ini.write_string("web", "PORT", "2");
  ini.write_string("new", "k", "v");
  EXPECT_EQ(read(), "; keep me\r\n[app]\r\nfolder=x\r\nversion=7\r\n[web]\r\nPORT=2\r\n[new]\r\nk=v\r\n");
  plat::IniFile again(path);
  EXPECT_EQ(again.read_int("app", "version", 0), 7);
  EXPECT_EQ(again.read_int("web", "port", 0), 2);
}

TEST(PathsTest, FoldersAndSuffix) {
  std::string folder = plat::program_folder();
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(folder.front(), '/');
  // First ten hex digits of SHA-256("/opt/gw/"), as sha256sum prints them.
  EXPECT_EQ(plat::instance_suffix("/opt/gw/"), "8af0061983");
  EXPECT_EQ(plat::join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(plat::join_path("/a", "/b"), "/a/b");
  setenv("TMPDIR", "/x/y/", 1);
  EXPECT_EQ(plat::temp_folder(), "/x/y");
  unsetenv("TMPDIR");
  EXPECT_EQ(plat::temp_folder(), "/tmp");
  // Holds only while the tests run without a tracer, so this line fails under a debugger.
  EXPECT_FALSE(plat::debugger_attached());
  EXPECT_THROW(plat::force_directories(""), std::runtime_error);
}
