/*
 * Checks name normalising, the fallback type and the rule that the first entry for an extension
 * stays. The tables are built without the system file, so results do not depend on the machine.
 */
#include "platform/http/MimeTable.h"

#include <gtest/gtest.h>

#include <fstream>

TEST(MimeTableTest, LookupAndAddKeepsExisting) {
  plat::MimeTable t(false);
  EXPECT_EQ(t.lookup("app/index.HTML"), "text/html");
  EXPECT_EQ(t.lookup(".css"), "text/css");
  EXPECT_EQ(t.lookup("noext"), "application/octet-stream");
  EXPECT_EQ(t.lookup("x.unknown", "text/plain"), "text/plain");
  EXPECT_TRUE(t.add("MJS", "text/javascript"));
  EXPECT_EQ(t.lookup("a.b/mod.mjs"), "text/javascript");
  EXPECT_FALSE(t.add(".mjs", "application/x-other"));
  EXPECT_EQ(t.lookup("mod.mjs"), "text/javascript");
}

TEST(MimeTableTest, LoadsMimeTypesFile) {
  std::string path = "/tmp/mimetable_test.types";
  // The html line repeats a built-in entry and must do no harm; "dem demo" tests several
  // extensions on one line.
  std::ofstream(path) << "# comment\napplication/x-demo  dem demo\ntext/html html\n";
  plat::MimeTable t(false);
  ASSERT_TRUE(t.load_file(path));
  EXPECT_EQ(t.lookup("a.DEMO"), "application/x-demo");
  EXPECT_EQ(t.lookup("a.html"), "text/html");
  EXPECT_FALSE(t.load_file("/nonexistent/mime.types"));
  std::remove(path.c_str());
}
