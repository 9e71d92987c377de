// Web Push API component of a server: serves the subscription page, its
// script and service worker, hands the VAPID public key to browsers, records
// the subscriptions they post and sends notifications to one or all of them.
//
//   TqirWSServer_API_WebPush push;
//   push.WebPush.VAPID.LoadFromPEM(pem);
//   push.OnWebPushSubscription = [](auto&, auto& s, int32_t& code) { ... };
//   push.SetServer(&server);
//   push.BroadcastNotification(msg);
//
// A subscription whose endpoint may not be posted to (see
// qirWebPush_Endpoint.h: https only, public addresses only unless its origin
// is in WebPush.TrustedOrigins), or whose keys are not a P-256 point and a
// 16-byte secret, is refused with 400 and not recorded; the endpoint is
// checked again before every send. OnWebPushSubscription runs before
// recording; a code outside 200-299 leaves the subscription out. At most
// MaxSubscriptions are kept, and MaxSubscriptionsPerAddress per client
// address: a new one pushes out the oldest (of that address first).
// Subscriptions live in memory only. With the server's authentication on,
// the subscription endpoints need it like every other request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "websockets/auth/qirHTTP_API_WebPush.h"
#include "websockets/auth/qirWebPush_Endpoint.h"
#include "websockets/core/base/qirBase_Queues.h"
#include "websockets/core/websocket/qirWebSocket_API.h"

namespace qir {

class TqirWSWebPushEndpoint {
 public:
  TqirWSWebPushEndpoint() = default;
  TqirWSWebPushEndpoint(std::string aEndpoint, std::string aContentType)
      : ContentType(std::move(aContentType)), Endpoint(std::move(aEndpoint)) {}
  void Assign(const TqirWSWebPushEndpoint& aSource) { *this = aSource; }
  std::vector<std::string> Content;  // lines; empty: the built-in answer
  std::string ContentType;
  bool Enabled = true;
  std::string Endpoint;  // request path
  std::string ContentText() const;
};

class TqirWSWebPushEndpoints_Options {
 public:
  void Assign(const TqirWSWebPushEndpoints_Options& aSource) { *this = aSource; }
  TqirWSWebPushEndpoint Home{"/qirWebPush.html", "text/html; charset=utf-8"};
  TqirWSWebPushEndpoint WebPush{"/qirWebPush.js", "application/javascript; charset=utf-8"};
  TqirWSWebPushEndpoint ServiceWorker{"/qirWebPushServiceWorker.js", "application/javascript; charset=utf-8"};
  TqirWSWebPushEndpoint VAPIDPublicKey{"/qirWebPush/key/public", "text/html; charset=utf-8"};
  TqirWSWebPushEndpoint Subscription{"/qirWebPush/subscription", "text/html; charset=utf-8"};
  TqirWSWebPushEndpoint Unsubscription{"/qirWebPush/unsubscription", "text/html; charset=utf-8"};
};

class TqirWSWebPush_Options {
 public:
  void Assign(const TqirWSWebPush_Options& aSource) {
    VAPID.Assign(aSource.VAPID);
    ClientOptions.Assign(aSource.ClientOptions);
    Endpoints.Assign(aSource.Endpoints);
    TrustedOrigins = aSource.TrustedOrigins;
    MaxSubscriptions = aSource.MaxSubscriptions;
    MaxSubscriptionsPerAddress = aSource.MaxSubscriptionsPerAddress;
  }
  TqirHTTP_API_WebPush_VAPID_Options VAPID;
  TqirHTTP_API_WebPush_Client_Options ClientOptions;
  TqirWSWebPushEndpoints_Options Endpoints;
  // Origins ("https://push.lan:8443") exempt from the address rules.
  std::vector<std::string> TrustedOrigins;
  size_t MaxSubscriptions = 10000;
  size_t MaxSubscriptionsPerAddress = 100;
};

class TqirWebPushSubscription : public TqirQueueItemBase {
 public:
  std::string Endpoint() const { return ID; }
  std::string PublicKey;
  std::string AuthSecret;
  std::string Address;  // of the client that subscribed
};

class TqirWebPushSubscriptions : public TqirQueue {
 public:
  TqirWebPushSubscriptions() { OwnObjects = true; }
  // Adds unless one with the same endpoint exists (that one stays as it is);
  // true when added.
  bool AddSubscription(const TqirHTTP_API_WebPush_PushSubscription& aSubscription);
  // The same, for a client address: when aAddress holds aMaxPerAddress
  // subscriptions its oldest goes, and when the list holds aMax the oldest
  // of all goes.
  bool AddSubscription(const TqirHTTP_API_WebPush_PushSubscription& aSubscription, const std::string& aAddress,
                       size_t aMax, size_t aMaxPerAddress);
  size_t AddressCount(const std::string& aAddress);
  // True when one with that endpoint was removed.
  bool RemoveSubscription(const TqirHTTP_API_WebPush_PushSubscription& aSubscription);
};

class TqirWebPushMessage {
 public:
  std::string Title, Body, Icon, Url;
  // {"title","body","icon","data":{"url"}}, each only when non-empty.
  std::string AsJSON() const;
};

class TqirWSServer_API_WebPush;
using TqirWSWebPushSubscription = std::function<void(
    TqirWSServer_API_WebPush& Sender, TqirHTTP_API_WebPush_PushSubscription& aSubscription, int32_t& ResponseCode)>;
using TqirWSWebPushUnsubscription = TqirWSWebPushSubscription;
using TqirWSWebPushSendNotificationException =
    std::function<void(TqirWSServer_API_WebPush& Sender, TqirHTTP_API_WebPush_PushSubscription& aSubscription,
                       const std::exception& E, bool& Remove)>;

class TqirWSServer_API_WebPush : public TqirWSAPI_server {
 public:
  TqirWSServer_API_WebPush();
  ~TqirWSServer_API_WebPush() override;

  TqirWSWebPush_Options WebPush;
  void SetWebPush(const TqirWSWebPush_Options& v) { WebPush.Assign(v); }
  TqirWebPushSubscriptions& Subscriptions() { return FSubscriptions; }

  // Set before the server runs.
  TqirWSWebPushSubscription OnWebPushSubscription;
  TqirWSWebPushUnsubscription OnWebPushUnsubscription;
  TqirWSWebPushSendNotificationException OnWebPushSendNotificationException;

  bool DoCustomHTTPRequest(TqirHTTPRequest& aRequest, TqirHTTPResponse& aResponse) override;

  // How endpoint hosts are resolved (tests replace it).
  TqirPushResolver Resolver = ResolvePushHost;

  // Exceptions propagate; an endpoint that may not be posted to raises.
  void SendNotification(const TqirHTTP_API_WebPush_PushSubscription& aSubscription, const TqirWebPushMessage& aMessage);
  void SendNotification(const TqirHTTP_API_WebPush_PushSubscription& aSubscription, const std::string& aMessage);
  // To every subscription, the last first; a failed send removes the
  // subscription unless OnWebPushSendNotificationException says otherwise.
  void BroadcastNotification(const TqirWebPushMessage& aMessage);
  void BroadcastNotification(const std::string& aMessage);

 protected:
  virtual std::string DoGetJSText();
  virtual std::string DoGetHTMLText();
  virtual std::string DoGetServiceWorkerText();
  virtual std::string DoGetVAPIDPublicKeyText();
  virtual void DoSubscriptionRequest(TqirHTTPRequest& aRequest, TqirHTTPResponse& aResponse);
  virtual void DoUnsubscriptionRequest(TqirHTTPRequest& aRequest, TqirHTTPResponse& aResponse);
  virtual void DoSendNotification(const TqirHTTP_API_WebPush_PushSubscription& aSubscription, const std::string& aText);
  virtual void DoBroadcastNotification(const std::string& aText);
  // Recording: the event first; a 2xx code records. Removal: removes, then the event.
  virtual void DoAddSubscription(TqirHTTP_API_WebPush_PushSubscription& aSubscription, int32_t& aCode,
                                 const std::string& aAddress = {});
  virtual void DoRemoveSubscription(TqirHTTP_API_WebPush_PushSubscription& aSubscription, int32_t& aCode);

 private:
  TqirWebPushSubscriptions FSubscriptions;
};

}  // namespace qir
