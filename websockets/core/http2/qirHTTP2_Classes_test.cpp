/*
 * Checks the cookie header, the status and charset lookups, the push table and one queued GOAWAY,
 * using plain objects and no connection.
 */
#include "websockets/core/http2/qirHTTP2_Classes.h"

#include <gtest/gtest.h>

using namespace qir;

TEST(HTTP2Classes, CookiesStatusCharsetAndPushLinks) {
  TqirHTTP2Request r;
  EXPECT_EQ(r.GetCookiesHeader(), "");
  r.AddCookie("a", "1");
  r.AddCookie("b", "2");
  EXPECT_EQ(r.GetCookiesHeader(), "a=1;b=2");

  TqirHTTP2Response resp;
  EXPECT_EQ(resp.Status(), 0);
  // The mixed-case parameter name and the quotes must both be handled to get utf-8.
  resp.Headers = {":status=204", "content-type=text/html; Charset=\"utf-8\""};
  EXPECT_EQ(resp.Status(), 204);
  EXPECT_EQ(resp.CharSet(), "utf-8");
  resp.Headers = {":status=abc"};
  EXPECT_EQ(resp.Status(), 0);

  TqirHTTP2PushPromiseList pushes;
  pushes.AddPushPromise("/index.html", {"/app.js", "/app.css"});
  EXPECT_EQ(pushes.GetPushPromiseLinks("/index.html").size(), 2u);
  EXPECT_TRUE(pushes.GetPushPromiseLinks("/other").empty());

  TqirHTTP2ObjectList list;
  TqirHTTP2GoAwayProperty g;
  // Needs all 32 bits unsigned, so a narrower or signed copy on the way would show.
  g.ErrorCode = 0xfffffff0u;
  g.LastStreamId = 5;
  list.AddNotifyObject(nullptr, g);
  TqirHTTP2ObjectList::Locked items(list);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0]->GoAway().ErrorCode, 0xfffffff0u);
}
