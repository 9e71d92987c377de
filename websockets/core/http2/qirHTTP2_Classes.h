// Value objects of the HTTP/2 client and server: the request description,
// the received response, GOAWAY and RST_STREAM details, the client's queued
// notifications and the server-push table.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "websockets/core/protocol/qirBase_Classes.h"
#include "websockets/core/base/qirBase_Queues.h"
#include "websockets/core/protocol/qirHTTP2_Types.h"

namespace qir {

class TqirTCPConnection;

class TqirHTTP2Request {
 public:
  std::string Accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  std::string AcceptCharSet, AcceptEncoding, AcceptLanguage;
  bool BasicAuthentication = false;
  bool BearerAuthentication = false;
  std::string BearerToken, CacheControl, CharSet, Connection, ContentDisposition, ContentType, ContentVersion;
  std::vector<std::string> CustomHeaders;  // "name:value" lines
  std::string Date, ETag, Expires, From, Host, ID, LastModified, Password, Referer, TransferEncoding;
  std::string UserAgent = "Mozilla/5.0 (qirWebSockets 2025.5.0)";
  std::string Username;
  Th2Methods Method = Th2Methods::h2meGet;
  std::string URL;
  std::vector<std::string> Cookies;  // "name=value"
  bool Redirect = false;

  void AddCookie(std::string_view aName, std::string_view aValue);
  void ClearCookies() { Cookies.clear(); }
  // "a=1;b=2"; empty when there are none.
  std::string GetCookiesHeader() const;
  void Assign(const TqirHTTP2Request& other) { *this = other; }
};

// Header lines "name=value" (exact, lower-case names): the first line of
// that name (its value in aValue), or none.
const std::string* FindHTTP2HeaderLine(const std::vector<std::string>& aLines, std::string_view aName,
                                       std::string_view* aValue = nullptr);
// Its value; empty when there is none.
std::string HTTP2HeaderLineValue(const std::vector<std::string>& aLines, std::string_view aName);
// The ":status" value; 0 when absent or not a number.
int HTTP2HeaderLinesStatus(const std::vector<std::string>& aLines);
// The "charset" parameter of the "content-type" line.
std::string HTTP2HeaderLinesCharSet(const std::vector<std::string>& aLines);

class TqirHTTP2Response {
 public:
  std::string Content;               // the body bytes
  std::vector<std::string> Headers;  // "name=value"

  // The "charset" parameter of the "content-type" header.
  std::string CharSet() const;
  // The ":status" value; 0 when absent or not a number.
  int Status() const;
  // The value of the first header of that name (exact, lower-case names).
  std::string HeaderValue(std::string_view aName) const;
  void Clear() {
    Content.clear();
    Headers.clear();
  }
};

struct TqirHTTP2GoAwayProperty {
  std::string AdditionalDebugData;
  uint32_t ErrorCode = 0;
  std::string ErrorDescription;
  uint32_t LastStreamId = 0;
};

struct TqirHTTP2RSTStreamProperty {
  uint32_t ErrorCode = 0;
  std::string ErrorDescription;
};

// One queued client notification. The connection is shared, so it stays
// valid for the consumer of the queue.
class TqirHTTP2NotifyObject {
 public:
  std::string Bytes;
  std::shared_ptr<TqirTCPConnection> Connection;
  std::exception_ptr RawException;
  std::string Text;
  std::vector<std::string> Headers;
  std::shared_ptr<void> RawObject;

  // Owned copies, created on first use.
  TqirHTTP2GoAwayProperty& GoAway();
  TqirHTTP2RSTStreamProperty& RSTStream();
  bool HasGoAway() const { return goaway_ != nullptr; }
  bool HasRSTStream() const { return rst_ != nullptr; }
  void SetGoAway(const TqirHTTP2GoAwayProperty* p) {
    if (p) GoAway() = *p;
  }
  void SetRSTStream(const TqirHTTP2RSTStreamProperty* p) {
    if (p) RSTStream() = *p;
  }

 private:
  std::unique_ptr<TqirHTTP2GoAwayProperty> goaway_;
  std::unique_ptr<TqirHTTP2RSTStreamProperty> rst_;
};

class TqirHTTP2ObjectList : public TqirThreadList<TqirHTTP2NotifyObject> {
 public:
  using Conn = std::shared_ptr<TqirTCPConnection>;
  void AddNotifyObject(const Conn& aConnection);
  void AddNotifyObject(const Conn& aConnection, const std::string& aParam, std::exception_ptr aException);
  void AddNotifyObject(const Conn& aConnection, const TqirHTTP2GoAwayProperty& aGoAway);
  void AddNotifyObject(const Conn& aConnection, std::shared_ptr<void> aObject, const std::string& aBytes);
  void AddNotifyObject(const Conn& aConnection, const std::vector<std::string>& aHeaders);
  void AddNotifyObject(const Conn& aConnection, std::shared_ptr<void> aRawObject);
  void AddNotifyObject(const Conn& aConnection, const TqirHTTP2RSTStreamProperty& aRSTStream);
  void DeleteAll() { Clear(); }

 private:
  std::shared_ptr<TqirHTTP2NotifyObject> New(const Conn& c);
};

class TqirHTTP2PushPromiseItem : public TqirQueueItemBase {
 public:
  std::vector<std::string> Links;
};

class TqirHTTP2PushPromiseList : public TqirQueue {
 public:
  TqirHTTP2PushPromiseList() { OwnObjects = true; }
  void AddPushPromise(const std::string& aPath, const std::vector<std::string>& aLinks);
  void RemovePushPromise(std::string_view aPath);
  // The links of that path; empty when there is no item or it lists none.
  // An empty list answers without its lock.
  std::vector<std::string> GetPushPromiseLinks(std::string_view aPath);

 private:
  std::mutex changeMu_;
  std::atomic<bool> any_{false};  // false only while the list is empty
};

}  // namespace qir
