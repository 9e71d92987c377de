/*
 * Fills a server options object, assigns it to a fresh one and reads the fields back, nested
 * groups such as AltSvc, Events and Settings included. A second test assigns between two unrelated
 * option classes and expects a conversion error.
 */
#include "websockets/server/qirWebSocket_Server_Options.h"

#include <gtest/gtest.h>

#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {
namespace {

// Assign copies every field.
TEST(ServerOptions, AssignCopiesEveryField) {
  TqirWSLoadBalancerServer_Options lb;
  lb.Enabled = true;
  lb.Host = "h";
  lb.Port = 9;
  lb.AutoRestart = 5;
  lb.AutoRegisterBindings = true;
  lb.Bindings = {"a:1"};
  lb.Guid = "g";
  TqirWSLoadBalancerServer_Options lb2;
  lb2.Assign(lb);
  EXPECT_TRUE(lb2.Enabled);
  EXPECT_EQ(lb2.Host, "h");
  EXPECT_EQ(lb2.Port, 9);
  EXPECT_EQ(lb2.AutoRestart, 5);
  EXPECT_TRUE(lb2.AutoRegisterBindings);
  EXPECT_EQ(lb2.Bindings, std::vector<std::string>{"a:1"});
  EXPECT_EQ(lb2.Guid, "g");

  TqirWSHTTP2Server_Options h2;
  h2.Enabled = true;
  h2.AltSvc.Enabled = false;
  h2.Events.OnDisconnect = true;
  h2.FragmentedData = 3;
  h2.PoolOfThreads.Threads = 4;
  h2.Settings.MaxFrameSize = 32768;
  h2.Settings.EnableConnectProtocol = true;
  TqirWSHTTP2Server_Options h2b;
  h2b.Assign(h2);
  EXPECT_TRUE(h2b.Enabled);
  EXPECT_FALSE(h2b.AltSvc.Enabled);
  EXPECT_TRUE(h2b.Events.OnDisconnect);
  EXPECT_EQ(h2b.FragmentedData, 3);
  EXPECT_EQ(h2b.PoolOfThreads.Threads, 4);
  EXPECT_EQ(h2b.Settings.MaxFrameSize, 32768);
  EXPECT_TRUE(h2b.Settings.EnableConnectProtocol);
}

TEST(ServerOptions, AssignFromAnotherFamilyThrows) {
  TqirWSOptionsServer a;
  TqirWSSecurity_Options s;
  // Written out instead of using EXPECT_THROW because the message is compared too: it names the
  // source class first and the target second. FAIL leaves the test at once when Assign returns
  // normally.
  try {
    a.Assign(s);
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TqirWSSecurity_Options to a TqirWSOptionsServer");
  }
}

}  // namespace
}  // namespace qir
