// webauthn-rp: a WebSocket/HTTP server with the WebAuthn API component.
//
//   webauthn-rp --port N --rp ID [--tls CERT KEY] [--origin HOST]...
//               [--timeout MS] [--blob FILE] [--test-page] [--allow-credentials]
//               [--max-pending N] [--max-pending-per-client N]
//
// Prints "port N" once listening, then one line per event: "registered
// RECORD-JSON", "authenticated CREDENTIAL-ID SIGN-COUNT", "error MESSAGE".
// Registered records are kept in memory and handed to the authentication
// options of their user, as an application stores them; a successful
// authentication stores the new sign count. Requests no endpoint answers get
// 404 "not here". Commands on stdin: "add RECORD-JSON" keeps a record, "quit".
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "websockets/auth/qirWSServer_API_WebAuthn.h"
#include "tools/common/ToolArgs.h"
#include "websockets/server/qirWebSocket_Server.h"

using namespace qir;

namespace {
// Runs a WebAuthn relying party whose records live in one in-memory map, store. A registration
// puts a record into it through Keep, a request for authentication options reads matching records
// back out, and a successful authentication overwrites the record with its new sign count. The
// server's callbacks and the stdin loop in main share store and std::cout, so each of the two has
// its own mutex. The API component is attached to the server before it starts and detached after
// it stops.
constexpr const char* kUsage =
    "usage: webauthn-rp --port N --rp ID [--tls CERT KEY] [--origin HOST]...\n"
    "                   [--timeout MS] [--blob FILE] [--test-page] [--allow-credentials]\n"
    "                   [--max-pending N] [--max-pending-per-client N]\n"
    "A WebSocket/HTTP server with the WebAuthn API component. Prints \"port N\" once\n"
    "listening, then \"registered RECORD-JSON\", \"authenticated CREDENTIAL-ID SIGN-COUNT\"\n"
    "or \"error MESSAGE\" per event. Commands on stdin: \"add RECORD-JSON\", \"quit\".\n";

std::mutex outMu;
// Holds the lock for the whole line so that events from different threads don't mix, and flushes
// at once for a reader on a pipe.
void Say(const std::string& line) {
  std::lock_guard<std::mutex> g(outMu);
  std::cout << line << std::endl;
}

// Records by credential id, as JSON text.
std::mutex storeMu;
std::map<std::string, std::string> store;

// Parses before taking the lock, so text that makes ReadJSON throw leaves store untouched. A
// record with a known credential id replaces the old one. storeMu isn't recursive, so this must
// not be called with it held.
void Keep(const std::string& json) {
  TqirWebAuthn_CredentialRecord r;
  r.ReadJSON(json);
  std::lock_guard<std::mutex> g(storeMu);
  store[r.CredentialId] = r.AsJSON();
}
}  // namespace

int main(int argc, char** argv) {
  TqirWebSocketHTTPServer server;
  server.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  server.SetPort(0);
  TqirWSServer_API_WebAuthn api;
  auto& options = api.WebAuthnOptions();
  for (tools::ToolArgs args(argc, argv, kUsage); args.Next();) {
    const std::string a = args.Arg();
    // Called only in branches that need a value, so flags such as --test-page leave the next
    // argument alone.
    auto next = [&] { return args.Value(); };
    try {
      if (a == "--port")
        server.SetPort(args.Int(next()));
      else if (a == "--rp")
        options.RelyingParty = next();
      else if (a == "--tls") {
        server.SSL = true;
        // --tls takes two arguments, and the order of these two calls makes the first the
        // certificate and the second the key.
        server.SSLOptions.CertFile = next();
        server.SSLOptions.KeyFile = next();
      } else if (a == "--origin")
        options.Origins.Origins.push_back(next());
      else if (a == "--timeout")
        options.Timeout = args.Int(next());
      else if (a == "--blob")
        options.MetadataFile = next();
      else if (a == "--test-page")
        api.EndpointsOptions().Test.Enabled = true;
      else if (a == "--allow-credentials")
        options.Credentials.AllowCredentials = true;
      else if (a == "--max-pending") {
        const size_t n = std::stoul(next());
        api.GetWebAuthnServer().Registrations().MaxEntries = n;
        api.GetWebAuthnServer().Authentications().MaxEntries = n;
      } else if (a == "--max-pending-per-client") {
        const size_t n = std::stoul(next());
        api.GetWebAuthnServer().Registrations().MaxPerClient = n;
        api.GetWebAuthnServer().Authentications().MaxPerClient = n;
      }
      else
        args.Unknown();
    } catch (const std::exception& e) {
      std::cerr << "bad value for " << a << ": " << e.what() << "\n";
      return 2;
    }
  }

  api.OnWebAuthnRegistrationSuccessful = [](const TqirWebAuthn_Registration&, const TqirWebAuthn_CredentialRecord& r,
                                            bool&) {
    TqirWebAuthn_CredentialRecord copy;
    copy.Assign(r);
    const std::string json = copy.AsJSON();
    // Stored before it is announced, so a program that reads the "registered" line can already
    // count on the record being in store.
    Keep(json);
    Say("registered " + json);
  };
  api.OnWebAuthnAuthenticationOptionsRequest = [](const TqirWebAuthn_AuthenticationOptions_Request& req,
                                                  TqirWebAuthn_CredentialRecords& records, bool&) {
    // The lock is held through the loop because a registration on another thread may change the
    // map meanwhile.
    std::lock_guard<std::mutex> g(storeMu);
    for (const auto& [id, json] : store) {
      TqirWebAuthn_CredentialRecord r;
      r.ReadJSON(json);
      // With one record each for ann and bob, a request for "ann" gets one record and a request
      // without a user name gets both.
      if (req.Username.empty() || r.Username == req.Username) records.AddCredentialRecordFromJSON(json);
    }
  };
  api.OnWebAuthnAuthenticationSuccessful = [](const TqirWebAuthn_AuthenticationVerify_Request&,
                                              TqirWebAuthn_Authentication& auth, bool&) {
    auto& r = auth.GetCredential().CredentialRecord;
    Keep(r.AsJSON());
    Say("authenticated " + r.CredentialId + " " + std::to_string(r.SignCount));
  };
  api.OnWebAuthnRegistrationError = [](const auto&, const auto*, const std::string& e) { Say("error " + e); };
  api.OnWebAuthnAuthenticationError = [](const auto&, const std::string& e) { Say("error " + e); };
  api.SetServer(&server);
  server.SetOnCommandGet([](plat::ServerContext&, plat::HttpRequestInfo&, plat::HttpResponseInfo& res) {
    res.response_no = 404;
    res.content_type = "text/plain";
    res.content_text = "not here";
  });
  server.SetOnCommandOther([](plat::ServerContext&, plat::HttpRequestInfo&, plat::HttpResponseInfo& res) {
    res.response_no = 404;
    res.content_type = "text/plain";
    res.content_text = "not here";
  });
  server.SetOnStartup([&server](void*) {
    auto b = server.ActiveBindings();
    Say("port " + std::to_string(b.empty() ? 0 : b.front().port));
  });
  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::cerr << "start failed: " << e.what() << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    // Tests for the prefix only; substr(4) then drops "add " and leaves the JSON. If Keep throws,
    // the error is printed and the loop goes on; other lines are ignored.
    if (line.rfind("add ", 0) == 0) {
      try {
        Keep(line.substr(4));
        Say("added");
      } catch (const std::exception& e) {
        Say(std::string("error ") + e.what());
      }
    }
  }
  server.SetActive(false);
  // api is declared after server and so is destroyed first; it is detached here, once the server
  // has stopped, while both still exist.
  api.SetServer(nullptr);
  return 0;
}
