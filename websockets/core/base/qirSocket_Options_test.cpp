/*
 * Checks that Assign carries every field from one option object to another of its family and
 * raises EConvertError across families. The Fill functions move fields away from their defaults,
 * the Same functions compare two objects field by field, and a table runs both around an Assign
 * for one concrete class per row. Separate tests cover copies between sibling and base classes,
 * the error text and the defaults. A field added to an option class must be added to its Fill and
 * its Same as well, or a forgotten copy goes unnoticed.
 */
#include "websockets/core/base/qirSocket_Options.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {
namespace {

// Every field set away from its default.
void Fill(TqirSocketOpenSSL_LegacyProvider_Options& o) {
  o.Enabled = true;
  o.LibPath = TwsOpenSSLLibPath::oslpCustomPath;
  o.LibPathCustom = "/opt/legacy";
}
// Takes the shared base by reference, so this one overload serves the client, TCP and server
// classes alike.
void Fill(TqirSocketOpenSSL_Options& o) {
  o.APIVersion = TwsOpenSSLAPI::oslAPI_3_0;
  o.CurveList = "X25519:P-256";
  Fill(o.LegacyProvider);
  o.LibPathCustom = "/opt/ssl";
  o.LibPath = TwsOpenSSLLibPath::oslpDefaultFolder;
  o.UnixSymLinks = TwsOpenSSLSymLinks::oslsSymLinksDontLoad;
  o.VersionMin = TwsTLSVersions::tls1_2;
  // The server class has two more fields. The cast finds them through the base reference, and for
  // other classes it gives null and the step is skipped.
  if (auto s = dynamic_cast<TqirOpenSSLServer_Options*>(&o)) {
    s->CipherList = "HIGH";
    s->ECDHE = true;
  }
}
void Fill(TqirSocketSChannel_Options& o) {
  o.CertHash = "AB12";
  o.CertStoreName = TqirSChannelCertStoreName::scsnCA;
  o.CertStorePath = TqirSChannelCertStorePath::scspStoreLocalMachine;
  o.CipherList = "AES";
  o.UseLegacyCredentials = true;
}
// Has its own name instead of being another Fill overload: inside Fill(TqirSocketTLS_Options&) a
// call Fill(o) would pick that same function again and recurse without end.
void FillBase(TqirSocketTLS_Options_Base& o) {
  o.CertFile = "cert.pem";
  o.KeyFile = "key.pem";
  o.Password = "secret";
  o.RootCertFile = "root.pem";
  o.VerifyCertificate = true;
  o.VerifyDepth = 9;
  o.Version = TwsTLSVersions::tls1_3;
}
void Fill(TqirSocketTLS_Options& o) {
  FillBase(o);
  o.ALPNProtocols = {"h2", "http/1.1"};
  o.IOHandler = TwsTLSIOHandler::iohSChannel;
  // Nested options are filled too, so a copy that skipped a sub-object would show up in Same.
  Fill(o.OpenSSL_Options);
  Fill(o.SChannel_Options);
}
void Fill(TqirWSSSL_Options& o) {
  FillBase(o);
  // The static type is TqirOpenSSLServer_Options, which binds to the OpenSSL base overload; the
  // cast in there then sets CipherList and ECDHE as well.
  Fill(o.OpenSSL_Options);
  o.Port = 8443;
  o.VerifyCertificate_Options.FailIfNoCertificate = true;
  o.VerifyCertificate_Options.VerifyClientOnce = true;
}

bool Same(const TqirSocketOpenSSL_LegacyProvider_Options& a, const TqirSocketOpenSSL_LegacyProvider_Options& b) {
  return a.Enabled == b.Enabled && a.LibPath == b.LibPath && a.LibPathCustom == b.LibPathCustom;
}
bool Same(const TqirSocketOpenSSL_Options& a, const TqirSocketOpenSSL_Options& b) {
  // Stays true unless both objects are server options. If only one is, its CipherList and ECDHE
  // are left out and just the shared fields count.
  bool server = true;
  auto sa = dynamic_cast<const TqirOpenSSLServer_Options*>(&a);
  auto sb = dynamic_cast<const TqirOpenSSLServer_Options*>(&b);
  if (sa && sb) server = sa->CipherList == sb->CipherList && sa->ECDHE == sb->ECDHE;
  return server && a.APIVersion == b.APIVersion && a.CurveList == b.CurveList &&
         Same(a.LegacyProvider, b.LegacyProvider) && a.LibPathCustom == b.LibPathCustom && a.LibPath == b.LibPath &&
         a.UnixSymLinks == b.UnixSymLinks && a.VersionMin == b.VersionMin;
}
bool Same(const TqirSocketSChannel_Options& a, const TqirSocketSChannel_Options& b) {
  return a.CertHash == b.CertHash && a.CertStoreName == b.CertStoreName && a.CertStorePath == b.CertStorePath &&
         a.CipherList == b.CipherList && a.UseLegacyCredentials == b.UseLegacyCredentials;
}
// Works on the common TLS base, so it can also compare objects of different classes, such as a
// client object with the plain base it was assigned from.
bool SameBase(const TqirSocketTLS_Options_Base& a, const TqirSocketTLS_Options_Base& b) {
  return a.CertFile == b.CertFile && a.KeyFile == b.KeyFile && a.Password == b.Password &&
         a.RootCertFile == b.RootCertFile && a.VerifyCertificate == b.VerifyCertificate &&
         a.VerifyDepth == b.VerifyDepth && a.Version == b.Version;
}
bool Same(const TqirSocketTLS_Options& a, const TqirSocketTLS_Options& b) {
  return SameBase(a, b) && a.ALPNProtocols == b.ALPNProtocols && a.IOHandler == b.IOHandler &&
         Same(a.OpenSSL_Options, b.OpenSSL_Options) && Same(a.SChannel_Options, b.SChannel_Options);
}
bool Same(const TqirWSSSL_Options& a, const TqirWSSSL_Options& b) {
  return SameBase(a, b) && Same(a.OpenSSL_Options, b.OpenSSL_Options) && a.Port == b.Port &&
         a.VerifyCertificate_Options.FailIfNoCertificate == b.VerifyCertificate_Options.FailIfNoCertificate &&
         a.VerifyCertificate_Options.VerifyClientOnce == b.VerifyCertificate_Options.VerifyClientOnce;
}

// One row per class: a filled source, a fresh target, and whether the target
// now equals the source in every field.
struct Row {
  std::string name;
  // The std::function hides the option type, which lets rows for unrelated classes share one
  // vector.
  std::function<bool()> assignCopiesAll;
};

// T must be named by the caller, as it appears in no parameter; the two function types are
// deduced. The returned lambda holds copies of fill and same because it runs after Make has
// returned.
template <class T, class FillFn, class SameFn>
Row Make(std::string name, FillFn fill, SameFn same) {
  return {std::move(name), [fill, same] {
            T src, dst;
            fill(src);
            // If fill did nothing, two fresh objects would match and the row would pass without
            // testing Assign. One differing field is enough to get past this point, so each fill
            // still has to set all its fields.
            if (same(src, dst)) return false;  // the fill must change something
            dst.Assign(src);
            return same(src, dst);
          }};
}

// Rows wrap Fill and Same in generic lambdas because the name of an overloaded function cannot be
// deduced as a template argument. Several rows use a subclass without an Assign of its own, which
// tests the inherited one.
TEST(Options, AssignCopiesEveryField) {
  std::vector<Row> rows = {
      Make<TqirTCPKeepAlive>(
          "keep-alive", [](auto& o) { o.Enabled = true, o.Time = 7200000, o.Interval = 1000; },
          [](auto& a, auto& b) { return a.Enabled == b.Enabled && a.Time == b.Time && a.Interval == b.Interval; }),
      Make<TqirWSLogFile>(
          "log file", [](auto& o) { o.Enabled = true, o.FileName = "t.log", o.UnMaskFrames = false, o.Raw = true; },
          [](auto& a, auto& b) {
            return a.Enabled == b.Enabled && a.FileName == b.FileName && a.UnMaskFrames == b.UnMaskFrames &&
                   a.Raw == b.Raw;
          }),
      Make<TqirWSThrottle>(
          "throttle", [](auto& o) { o.Enabled = true, o.BitsPerSec = 64000; },
          [](auto& a, auto& b) { return a.Enabled == b.Enabled && a.BitsPerSec == b.BitsPerSec; }),
      Make<TqirTCPOpenSSL_Options>(
          "openssl", [](auto& o) { Fill(o); }, [](auto& a, auto& b) { return Same(a, b); }),
      Make<TqirOpenSSLServer_Options>(
          "openssl server", [](auto& o) { Fill(o); }, [](auto& a, auto& b) { return Same(a, b); }),
      Make<TqirSocketOpenSSL_LegacyProvider_Options>(
          "legacy provider", [](auto& o) { Fill(o); }, [](auto& a, auto& b) { return Same(a, b); }),
      Make<TqirSChannelClient_Options>(
          "schannel", [](auto& o) { Fill(o); }, [](auto& a, auto& b) { return Same(a, b); }),
      Make<TqirSSL_Verify_Certificate_Options>(
          "verify certificate", [](auto& o) { o.FailIfNoCertificate = true, o.VerifyClientOnce = true; },
          [](auto& a, auto& b) {
            return a.FailIfNoCertificate == b.FailIfNoCertificate && a.VerifyClientOnce == b.VerifyClientOnce;
          }),
      Make<TqirTCPTLS_Options_Base>(
          "tls base", [](auto& o) { FillBase(o); }, [](auto& a, auto& b) { return SameBase(a, b); }),
      Make<TqirWSTLS_Options>(
          "client tls", [](auto& o) { Fill(o); }, [](auto& a, auto& b) { return Same(a, b); }),
      Make<TqirWSSSL_Options>(
          "server tls", [](auto& o) { Fill(o); }, [](auto& a, auto& b) { return Same(a, b); }),
      Make<TqirTCPProxy_Options>(
          "proxy",
          [](auto& o) {
            o.Enabled = true, o.Host = "proxy", o.Password = "pw", o.Port = 3128, o.ProxyType = TwsProxy::pxySocks5,
            o.Username = "u";
          },
          [](auto& a, auto& b) {
            return a.Enabled == b.Enabled && a.Host == b.Host && a.Password == b.Password && a.Port == b.Port &&
                   a.ProxyType == b.ProxyType && a.Username == b.Username;
          }),
      Make<TqirTCPHeartBeat_Options>(
          "heartbeat",
          [](auto& o) {
            o.Enabled = true, o.HeartBeatType = TqirHeartBeatType::hbtOnlyIfNoMsgRcvInterval, o.Interval = 5;
          },
          [](auto& a, auto& b) {
            return a.Enabled == b.Enabled && a.HeartBeatType == b.HeartBeatType && a.Interval == b.Interval;
          }),
      Make<TqirWSWatchDog_Options>(
          "watchdog", [](auto& o) { o.Enabled = true, o.Interval = 10, o.Attempts = 3; },
          [](auto& a, auto& b) {
            return a.Enabled == b.Enabled && a.Interval == b.Interval && a.Attempts == b.Attempts;
          }),
      Make<TqirWSAuthentication_Basic>(
          "auth basic", [](auto& o) { o.Enabled = true; }, [](auto& a, auto& b) { return a.Enabled == b.Enabled; }),
      Make<TqirWSAuthentication_Token>(
          "auth token", [](auto& o) { o.Enabled = true, o.AuthName = "Token", o.AuthToken = "abc"; },
          [](auto& a, auto& b) {
            return a.Enabled == b.Enabled && a.AuthName == b.AuthName && a.AuthToken == b.AuthToken;
          }),
  };
  // EXPECT and not ASSERT, so one failing class does not hide the rows after it; the name tells
  // which class it was.
  for (auto& r : rows) EXPECT_TRUE(r.assignCopiesAll()) << r.name;
}

TEST(Options, TLSCopiesNeverDropVerification) {
  TqirWSTLS_Options strict;
  Fill(strict);
  TqirTCPTLS_Options copy;  // a sibling class of the same family
  // Neither class derives from the other. The copy works because both inherit Assign from
  // TqirSocketTLS_Options, whose family includes both.
  copy.Assign(strict);
  EXPECT_TRUE(copy.VerifyCertificate);
  EXPECT_EQ(copy.VerifyDepth, 9);
  EXPECT_EQ(copy.CertFile, "cert.pem");
  EXPECT_EQ(copy.RootCertFile, "root.pem");
  EXPECT_EQ(copy.Version, TwsTLSVersions::tls1_3);

  TqirWSSSL_Options server;
  // The lambda is called on the spot and its result dies at the end of this statement, so the
  // check below also shows that the setter copied the values.
  server.SetVerifyCertificate_Options([] {
    TqirSSL_Verify_Certificate_Options v;
    v.FailIfNoCertificate = true;
    return v;
  }());
  TqirWSSSL_Options target;
  // A second hop: the flag went into server through the setter and must now reach target through
  // the nested copy inside Assign.
  target.Assign(server);
  EXPECT_TRUE(target.VerifyCertificate_Options.FailIfNoCertificate);

  // From a plain TLS base object only the base fields exist to copy.
  TqirTCPTLS_Options_Base base;
  FillBase(base);
  TqirWSTLS_Options client;
  client.Assign(base);
  EXPECT_TRUE(SameBase(client, base));
  // The base source has no IOHandler, so the client keeps the default it was built with.
  EXPECT_EQ(client.IOHandler, TwsTLSIOHandler::iohOpenSSL);
}

TEST(Options, AssignFromAnotherFamilyRaises) {
  TqirTCPKeepAlive k;
  TqirTCPProxy_Options p;
  // Caught by hand instead of with EXPECT_THROW, because the message is checked too.
  try {
    k.Assign(p);
    ADD_FAILURE() << "no error";
  } catch (const EConvertError& e) {
    // Both names are those of the actual objects, although TqirTCPKeepAlive inherits its Assign
    // from TqirSocketKeepAlive.
    EXPECT_STREQ(e.what(), "Cannot assign a TqirTCPProxy_Options to a TqirTCPKeepAlive");
  }
  TqirWSAuthentication_Basic basic;
  TqirWSAuthentication_Session session;
  // The two classes look alike, with one Enabled flag each, but each is its own family.
  EXPECT_THROW(basic.Assign(session), EConvertError);
  TqirWSLogFile ws;
  TqirTCPLogFile tcp;
  tcp.Enabled = true;
  ws.Assign(tcp);  // a plain log file: the base fields
  EXPECT_TRUE(ws.Enabled);
  // The source has no UnMaskFrames, so the default of true must survive the assignment.
  EXPECT_TRUE(ws.UnMaskFrames);
}

// Pins the defaults that differ from zero or that decide behaviour, so that changing one in the
// header has to be done on purpose.
TEST(Options, Defaults) {
  TqirWSLogFile log;
  EXPECT_TRUE(log.UnMaskFrames);
  EXPECT_FALSE(log.Raw);
  TqirWSAuthentication_Token token;
  EXPECT_EQ(token.AuthName, "Bearer");
  TqirTCPHeartBeat_Options hb;
  EXPECT_EQ(hb.Interval, 60);
  TqirTCPWatchDog_Options wd;
  EXPECT_EQ(wd.Interval, 60);
  EXPECT_EQ(wd.Attempts, 0);
  TqirSocketOpenSSL_Options ssl;
  EXPECT_EQ(ssl.APIVersion, TwsOpenSSLAPI::oslAPI_1_0);
  TqirWSTLS_Options tls;
  EXPECT_FALSE(tls.VerifyCertificate);
  EXPECT_EQ(tls.IOHandler, TwsTLSIOHandler::iohOpenSSL);
  TqirTCPProxy_Options proxy;
  EXPECT_EQ(proxy.ProxyType, TwsProxy::pxyHTTP);
}

}  // namespace
}  // namespace qir
