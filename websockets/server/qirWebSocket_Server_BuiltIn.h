// Built-in files: the browser client script, its two fallback scripts and
// the demo page, answered by name from the embedded assets.
//
//   TqirWSHTTPResponse::GetResponseMessage("qirWebSockets.js");
//       // the client script followed by CR LF
//   TqirWSHTTPResponse::GetResponseMessage("qirWebSocketsEventSource.js,qirWebSockets.js");
//       // both, in that order, each followed by CR LF
//
// The servers answer requests for them in DoBuiltInFiles
// (qirWebSocket_Server.h); this header holds the file classes, their
// registry and the request-line helpers that pick a file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qir {

// One built-in file. Each subclass names its file (GetFileName, a class
// operation) and reads its content.
class TqirWSHTTPResponse_Base {
 public:
  virtual ~TqirWSHTTPResponse_Base() = default;
  static std::string GetFileName() { return {}; }
  // The file's text; empty when its asset is missing.
  virtual std::string GetContent() const { return {}; }
};

// A class of built-in file as the registry keeps it.
struct TqirWSHTTPResponseClass {
  std::string (*GetFileName)() = nullptr;
  std::unique_ptr<TqirWSHTTPResponse_Base> (*Create)() = nullptr;

  template <class T>
  static TqirWSHTTPResponseClass Of() {
    return {&T::GetFileName, [] { return std::unique_ptr<TqirWSHTTPResponse_Base>(new T); }};
  }
};

class TqirWSProtocol_JS_Base : public TqirWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "qirWebSockets.js"; }
  std::string GetContent() const override;
};

class TqirWSProtocol_JS_Flash : public TqirWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "qirWebSocketsFlash.js"; }
  std::string GetContent() const override;
};

class TqirWSProtocol_JS_EventSource : public TqirWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "qirWebSocketsEventSource.js"; }
  std::string GetContent() const override;
};

class TqirWSProtocol_HTML_Base : public TqirWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "qirWebSockets.html"; }
  std::string GetContent() const override;
};

// The process-wide registry of built-in file classes. It starts with the
// client script, the Flash script, the event-source script and the demo
// page, in that order. Thread-safe.
class TqirWSHTTPResponse {
 public:
  static void RegisterFileName(const TqirWSHTTPResponseClass& aClass);
  // aFileName: names separated by commas. For each name in order, the
  // content of the first class of that name (ignoring case) followed by
  // CR LF; names without a class, or whose content is empty, add nothing.
  static std::string GetResponseMessage(std::string_view aFileName);
};

// The request line with the query (and any fragment) cut from its target:
// "GET /a.js?v=2 HTTP/1.1" -> "GET /a.js HTTP/1.1". Lines without a target
// come back unchanged.
std::string BuiltInRequestLine(std::string_view aRequestLine);

// False when the request line cannot name a built-in file: not a GET, or a
// line without ".js", ".htm", ".css", "WebSocketMain.swf" or "favicon" in it
// (any case).
bool MayBeBuiltInRequest(std::string_view aRequestLine);

// Every occurrence of aOld replaced by aNew, aOld compared ignoring case.
std::string ReplaceAllNoCase(std::string_view aText, std::string_view aOld, std::string_view aNew);

}  // namespace qir
