/*
 * Checks HeaderList on small literal lists, from parsing text into lines through lookup,
 * replacement and removal to joining them again; each test builds its own list, so none depends on
 * another.
 */
#include "platform/net/HeaderList.h"

#include <gtest/gtest.h>

namespace plat {
namespace {

TEST(HeaderList, LookupIgnoresCaseAndKeepsOrder) {
  HeaderList h;
  h.set_text("GET /chat HTTP/1.1\r\nHost: example.org\r\nupgrade:  websocket \r\nX-A: 1\r\nx-a: 2\r\n");
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h[0], "GET /chat HTTP/1.1");  // lines kept as given
  EXPECT_EQ(h.value("UPGRADE"), "websocket");
  EXPECT_EQ(h.value("x-A"), "1");  // first of several
  EXPECT_EQ(h.value("Missing"), "");
  EXPECT_FALSE(h.has("GET /chat HTTP/1.1"));  // a line without colon has no name
  EXPECT_EQ(h.name_at(2), "upgrade");
  EXPECT_EQ(h.value_at(1), "example.org");
}

TEST(HeaderList, SetReplacesFirstAndDropsDuplicates) {
  HeaderList h;
  h.add("Content-Type", "text/plain");
  h.add("X-A", "1");
  h.add("x-a", "2");
  h.add("Server", "s");
  // The new line takes over index 1, with the name spelled as given here, and "x-a: 2" goes; three
  // lines remain, so "New" lands at index 3.
  h.set("X-a", "3");
  EXPECT_EQ(h.text(), "Content-Type: text/plain\r\nX-a: 3\r\nServer: s");
  h.set("New", "v");
  EXPECT_EQ(h[3], "New: v");
  h.set("new", "");  // empty value removes
  EXPECT_FALSE(h.has("New"));
  h.remove("CONTENT-TYPE");
  EXPECT_EQ(h.text(), "X-a: 3\r\nServer: s");
}

TEST(HeaderList, SetTextSplitsAtLfAndStripsCr) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  };
  // Empty text gives no line at all, while a blank line between others stays as an empty string.
  const Case cases[] = {
      {"", {}}, {"a", {"a"}}, {"a\n", {"a"}}, {"a\r\nb\nc", {"a", "b", "c"}}, {"a\r\n\r\nbody", {"a", "", "body"}},
  };
  for (const auto& c : cases) {
    HeaderList h;
    h.set_text(c.text);
    EXPECT_EQ(h.lines(), c.lines) << c.text;
  }
}

}  // namespace
}  // namespace plat
