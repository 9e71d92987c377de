/*
 * Answers browser requests for the embedded scripts, demo page and Flash movie. A request line
 * first passes a cheap filter, then loses its query and is matched against masks; the name found
 * goes to the registry, which joins the file contents, and the placeholders are filled with the
 * connection's own address before the answer is written. A false result leaves the request to the
 * caller. The registry is shared by the whole process and guarded by its own mutex.
 */
#include "websockets/server/qirWebSocket_Server_BuiltIn.h"

#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/net/HeaderList.h"
#include "websockets/core/protocol/qirWebSocket_Helpers.h"
#include "websockets/core/base/qirWebSocket_Resources.h"
#include "websockets/server/qirWebSocket_Server.h"

namespace qir {

namespace {

// A missing asset reads as an empty file, which the servers treat as unknown.
std::string AssetText(std::string_view aName) {
  // Only a missing resource becomes an empty text; other exceptions pass through to the caller.
  try {
    return GetResourceText(aName);
  } catch (const EResNotFound&) {
    return {};
  }
}

// Changes ASCII letters only and ignores the locale, so octets above 127 compare as they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The order of the list is the order of the search and the first match wins, so a class registered
// later under a built-in name never replaces the built-in one.
struct Registry {
  std::mutex mu;
  std::vector<TqirWSHTTPResponseClass> classes{
      TqirWSHTTPResponseClass::Of<TqirWSProtocol_JS_Base>(),
      TqirWSHTTPResponseClass::Of<TqirWSProtocol_JS_Flash>(),
      TqirWSHTTPResponseClass::Of<TqirWSProtocol_JS_EventSource>(),
      TqirWSHTTPResponseClass::Of<TqirWSProtocol_HTML_Base>(),
  };
};

// Built on first use, which lets static initializers elsewhere register classes whatever order
// they run in.
Registry& TheRegistry() {
  static Registry r;
  return r;
}

// These must stay equal to the GetFileName results of the matching classes. A different client
// name would stop the fallback scripts from being added, and a different fallback name would find
// no class and add nothing.
constexpr std::string_view kClientScript = "qirWebSockets.js";
constexpr std::string_view kFlashScript = "qirWebSocketsFlash.js";
constexpr std::string_view kEventSourceScript = "qirWebSocketsEventSource.js";

}  // namespace

std::string TqirWSProtocol_JS_Base::GetContent() const { return AssetText("QIR_JS_QIRWEBSOCKETS"); }
std::string TqirWSProtocol_JS_Flash::GetContent() const { return AssetText("QIR_JS_QIRWEBSOCKETSFLASH"); }
std::string TqirWSProtocol_JS_EventSource::GetContent() const { return AssetText("QIR_JS_QIRWEBSOCKETSEVENTSOURCE"); }
std::string TqirWSProtocol_HTML_Base::GetContent() const { return AssetText("QIR_HTML_QIRWEBSOCKETS"); }

void TqirWSHTTPResponse::RegisterFileName(const TqirWSHTTPResponseClass& aClass) {
  // GetResponseMessage calls both pointers without a check, so a class lacking either must not
  // enter the list.
  if (!aClass.GetFileName || !aClass.Create) return;
  auto& r = TheRegistry();
  std::lock_guard g(r.mu);
  r.classes.push_back(aClass);
}

std::string TqirWSHTTPResponse::GetResponseMessage(std::string_view aFileName) {
  std::vector<TqirWSHTTPResponseClass> classes;
  {
    auto& r = TheRegistry();
    std::lock_guard g(r.mu);
    // The lookup works on a copy so that GetFileName, Create and GetContent run without the lock.
    // A class may then register another one from inside them without a deadlock, and slow content
    // holds up nobody.
    classes = r.classes;
  }
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t comma = aFileName.find(',', start);
    const std::string_view name = aFileName.substr(start, comma == std::string_view::npos ? comma : comma - start);
    for (const auto& c : classes) {
      if (!plat::iequals(c.GetFileName(), name)) continue;
      const std::string content = c.Create()->GetContent();
      // The search ends at the first class of that name even when its content is empty; a later
      // class of the same name is not asked.
      if (!content.empty()) out.append(content).append("\r\n");
      break;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string BuiltInRequestLine(std::string_view aRequestLine) {
  const size_t end = aRequestLine.find(" HTTP");
  // Four is the length of "GET ". In "GET HTTP/1.1" the " HTTP" stands at 3, and without this test
  // end - 4 would wrap round to a huge length.
  if (end == std::string_view::npos || end < 4) return std::string(aRequestLine);
  const std::string_view target = aRequestLine.substr(4, end - 4);
  const size_t cut = target.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(aRequestLine);
  std::string line(aRequestLine.substr(0, 4));
  // For "GET /a.js?v=2 HTTP/1.1" end is 13 and cut is 5, so "GET ", "/a.js" and " HTTP/1.1" are
  // joined.
  line.append(target.substr(0, cut)).append(aRequestLine.substr(end));
  return line;
}

bool MayBeBuiltInRequest(std::string_view aRequestLine) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (aRequestLine.size() < 4 || lower(aRequestLine[0]) != 'g' || lower(aRequestLine[1]) != 'e' ||
      lower(aRequestLine[2]) != 't' || aRequestLine[3] != ' ')
    return false;
  // Only the request line is lowered here, so the parts passed in must be lower case already.
  const auto at = [&](size_t i, std::string_view part) {
    if (i + part.size() > aRequestLine.size()) return false;
    for (size_t k = 0; k < part.size(); ++k)
      if (lower(aRequestLine[i + k]) != part[k]) return false;
    return true;
  };
  const auto tryAt = [&](size_t i) {
    switch (lower(aRequestLine[i])) {
      case '.':
        // ".htm" also lets ".html" through. The filter may be wider than the masks in
        // DoBuiltInFiles but never narrower, or a built-in file would become unreachable.
        return at(i, ".js") || at(i, ".htm") || at(i, ".css");
      case 'w':
        return at(i, "websocketmain.swf");
      case 'f':
        return at(i, "favicon");
      default:
        return false;
    }
  };
  // Each part is tried only where its first character ('.', 'w', 'f', any
  // case) stands, found eight octets at a time: with the 0x20 bit set, an
  // octet equal to one of them marks a place to try (a few others that
  // become one of them are tried and fail).
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  // Sets the high bit of each octet that is zero: 0x00 - 0x01 borrows to 0xFF and keeps its 0x80,
  // while 0x05 gives 0x04 and keeps nothing.
  const auto zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const size_t size = aRequestLine.size();
  size_t i = 4;
  // The last eight overlap those before: the octets seen are left out.
  for (; i + 8 <= size || (i < size && size >= 12); i += 8) {
    // With 27 octets the blocks start at 4 and 12; at i = 20 fewer than eight are left, so the
    // block is read from 19. Demanding at least 12 octets keeps this base from falling below 4.
    const size_t base = i + 8 <= size ? i : size - 8;
    uint64_t x;
    // A copy instead of a pointer cast, since the position need not be aligned for a 64-bit read.
    std::memcpy(&x, aRequestLine.data() + base, sizeof x);
    x |= kOnes * 0x20;
    // Every match is marked; a mark above a match may be false: tryAt decides.
    uint64_t marks = zero(x ^ (kOnes * '.')) | zero(x ^ (kOnes * 'w')) | zero(x ^ (kOnes * 'f'));
    // Brings the first octet of the text to the low end, where the bit count below expects it.
    if constexpr (std::endian::native == std::endian::big) marks = __builtin_bswap64(marks);
    // Clears the marks of octets already tried: one octet in the example of 27. The shift stays
    // below 64 because i - base is at most 7.
    marks &= ~uint64_t{0} << (8 * (i - base));
    for (; marks; marks &= marks - 1)
      if (tryAt(base + static_cast<size_t>(std::countr_zero(marks)) / 8)) return true;
  }
  // Reached with octets left only by lines shorter than 12, which the block loop does not enter.
  for (; i < size; ++i)
    if (tryAt(i)) return true;
  return false;
}

std::string ReplaceAllNoCase(std::string_view aText, std::string_view aOld, std::string_view aNew) {
  // An empty aOld would match everywhere without moving i, and the loop would not end.
  if (aOld.empty()) return std::string(aText);
  std::string out;
  size_t i = 0;
  while (i < aText.size()) {
    bool hit = i + aOld.size() <= aText.size();
    for (size_t k = 0; hit && k < aOld.size(); ++k) hit = Lower(aText[i + k]) == Lower(aOld[k]);
    if (hit) {
      // The new text goes to the output only and is not searched again, so it may itself contain
      // aOld.
      out.append(aNew);
      i += aOld.size();
    } else {
      out.push_back(aText[i++]);
    }
  }
  return out;
}

// ---------------------------------------------------------------- the servers' part

bool TqirWSServer_Indy_Base::DoBuiltInFiles(const TqirWSConnectionServerPtr& Connection,
                                            const std::string& aRequestLine, int32_t aStreamIdentifier,
                                            bool aNotFound) {
  if (!Connection || aRequestLine.empty()) return false;
  // Every name below is a GET whose target holds one of these (any case):
  // other requests pass without the mask matches.
  if (!MayBeBuiltInRequest(aRequestLine)) return false;
  // A query or fragment does not change which file is asked for.
  const std::string line = BuiltInRequestLine(aRequestLine);
  // Only an undefined transport becomes HTTP; one already set stays. The mark remains even when
  // the request is then left to the caller, and WriteBuiltInFile uses it to decide on closing.
  auto markHTTP = [&] {
    auto undefined = TwsTransport::trpUndefined;
    Connection->Transport.compare_exchange_strong(undefined, TwsTransport::trpHTTP);
  };
  // A request names one file: comma lists are made only here, from the
  // fallback scripts the server puts in front of the client script.
  auto fileName = [&] {
    std::string name = GetRequestDocument(line);
    return name.find(',') == std::string::npos ? name : std::string();
  };

  if (TextMatchesMask(line, "GET *.js *")) {
    markHTTP();
    if (!Options.JavascriptFiles) return false;
    std::string names = fileName();
    // Compared with exact case, so other capitals get the plain script. Flash is put in front
    // first and the event source after it, giving event source, Flash, client when both are on.
    if (names == kClientScript) {
      if (FallBack.Flash.Enabled) names = std::string(kFlashScript) + "," + names;
      if (FallBack.ServerSentEvents.Enabled) names = std::string(kEventSourceScript) + "," + names;
    }
    return WriteBuiltInFile(Connection, names, "text/javascript; charset=utf-8", aStreamIdentifier, aNotFound);
  }
  if (TextMatchesMask(line, "GET *.html *")) {
    markHTTP();
    if (!Options.HTMLFiles) return false;
    return WriteBuiltInFile(Connection, fileName(), "text/html", aStreamIdentifier, aNotFound);
  }
  if (TextMatchesMask(line, "GET *.css *")) {
    markHTTP();
    // Style sheets share the switch of the HTML files.
    if (!Options.HTMLFiles) return false;
    return WriteBuiltInFile(Connection, fileName(), "text/css", aStreamIdentifier, aNotFound);
  }
  if (TextMatchesMask(line, "GET *WebSocketMain.swf *")) {
    markHTTP();
    // The movie is binary, so it is sent as a stream, past the registry and the placeholder
    // replacement.
    auto movie = std::make_unique<plat::MemoryStream>();
    if (GetResourceStream("QIR_WEBSOCKETMAIN_SWF", *movie))
      Connection->WriteHTTPResponse(std::move(movie), "application/x-shockwave-flash", aStreamIdentifier, {}, 200);
    return true;
  }
  if (TextMatchesMask(line, "GET *favicon*")) {
    markHTTP();
    return aNotFound;
  }
  return false;
}

bool TqirWSServer_Indy_Base::WriteBuiltInFile(const TqirWSConnectionServerPtr& Connection,
                                              const std::string& aFileNames, const std::string& aContentType,
                                              int32_t aStreamIdentifier, bool aNotFound) {
  std::string content = TqirWSHTTPResponse::GetResponseMessage(aFileNames);
  if (content.empty()) {
    // With aNotFound false an unknown name is left to the caller; otherwise the 404 is written
    // here.
    if (!aNotFound) return false;
    Connection->WriteHTTPStatus(404, "Not Found", aStreamIdentifier, {});
  } else {
    std::string host = Connection->GetLocalIP();
    // An IPv6 address needs brackets before a port can follow: "::1" becomes "[::1]".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    content = ReplaceAllNoCase(content, "{%host%}", host);
    content = ReplaceAllNoCase(content, "{%port%}", std::to_string(Connection->GetLocalPort()));
    // An "s" turns the page's "ws" into "wss" on a TLS server.
    content = ReplaceAllNoCase(content, "{%ssl%}", Connection->FServerSSL ? "s" : "");
    Connection->WriteHTTPResponse(content, aContentType, aStreamIdentifier, {}, 200);
  }
  // A plain HTTP connection is closed after the file and after the 404 alike; any other transport
  // stays open.
  if (Connection->Transport.load() == TwsTransport::trpHTTP) DoCloseConnection(Connection);
  return true;
}

}  // namespace qir
