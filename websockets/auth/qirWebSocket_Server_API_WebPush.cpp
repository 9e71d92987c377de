/*
 * Serves the web push page, scripts and key, keeps the list of subscriptions and sends
 * notifications to them. DoCustomHTTPRequest picks an endpoint by path; a subscribe body then
 * passes a size limit, parsing, validation and the endpoint check before the application's event
 * may decide on it, and only then enters FSubscriptions. For sending, the public overloads turn
 * the message into text, and DoSendNotification checks the endpoint again and hands it to a new
 * client. A broadcast does this for the stored items and drops those that fail unless a handler
 * objects.
 */
#include "websockets/auth/qirWebSocket_Server_API_WebPush.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "platform/http/HttpRequestInfo.h"
#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/protocol/qirJSON.h"
#include "websockets/core/base/qirWebSocket_Resources.h"

namespace qir {

namespace {

// A subscription body larger than this is refused before it is parsed.
constexpr size_t kMaxSubscriptionBody = 16 * 1024;

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again and the loop ends.
std::string ReplaceAll(std::string s, std::string_view from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

// Puts CRLF between lines and none at the end; no lines give an empty string, which
// DoCustomHTTPRequest takes as a sign to use the built-in text.
std::string TqirWSWebPushEndpoint::ContentText() const {
  std::string out;
  for (size_t i = 0; i < Content.size(); ++i) {
    if (i) out += "\r\n";
    out += Content[i];
  }
  return out;
}

bool TqirWebPushSubscriptions::AddSubscription(const TqirHTTP_API_WebPush_PushSubscription& aSubscription) {
  return AddSubscription(aSubscription, {}, SIZE_MAX, SIZE_MAX);
}

// Makes room by dropping the oldest entries, first those of the same address, then those of the
// whole list. With aMaxPerAddress 2 and two entries from the address, the older goes and the new
// one makes two again. A limit of 0 works as 1, since the new entry is stored in either case.
bool TqirWebPushSubscriptions::AddSubscription(const TqirHTTP_API_WebPush_PushSubscription& aSubscription,
                                               const std::string& aAddress, size_t aMax, size_t aMaxPerAddress) {
  Locked list(*this);
  size_t mine = 0;
  for (const auto& item : *list) {
    // The duplicate test covers the whole list before anything is erased, so subscribing again
    // with a known endpoint evicts nothing.
    if (item->ID == aSubscription.Endpoint) return false;
    // The cast relies on the list holding TqirWebPushSubscription items, the type stored below.
    if (static_cast<const TqirWebPushSubscription&>(*item).Address == aAddress) ++mine;
  }
  // The list is in the order of subscribing: the first match is the oldest.
  for (auto it = list->begin(); mine >= std::max<size_t>(aMaxPerAddress, 1) && it != list->end();) {
    if (static_cast<const TqirWebPushSubscription&>(**it).Address == aAddress) {
      it = list->erase(it);
      --mine;
    } else {
      ++it;
    }
  }
  while (!list->empty() && list->size() >= std::max<size_t>(aMax, 1)) list->erase(list->begin());
  auto item = std::make_shared<TqirWebPushSubscription>();
  item->ID = aSubscription.Endpoint;
  item->PublicKey = aSubscription.PublicKey;
  item->AuthSecret = aSubscription.AuthSecret;
  item->Address = aAddress;
  list->push_back(item);
  return true;
}

size_t TqirWebPushSubscriptions::AddressCount(const std::string& aAddress) {
  Locked list(*this);
  size_t n = 0;
  for (const auto& item : *list) n += static_cast<const TqirWebPushSubscription&>(*item).Address == aAddress;
  return n;
}

bool TqirWebPushSubscriptions::RemoveSubscription(const TqirHTTP_API_WebPush_PushSubscription& aSubscription) {
  return DeleteItem(aSubscription.Endpoint);
}

// Empty fields are left out, and the link goes into a nested object that is built as a document of
// its own.
std::string TqirWebPushMessage::AsJSON() const {
  IqirJSON doc = GetJSONInstance();
  if (!Title.empty()) doc->AddPair("title", Title);
  if (!Body.empty()) doc->AddPair("body", Body);
  if (!Icon.empty()) doc->AddPair("icon", Icon);
  if (!Url.empty()) {
    IqirJSON data = GetJSONInstance();
    data->AddPair("url", Url);
    doc->AddObject("data", data->GetText());
  }
  return doc->GetText();
}

TqirWSServer_API_WebPush::TqirWSServer_API_WebPush() { RawMessages = true; }

TqirWSServer_API_WebPush::~TqirWSServer_API_WebPush() { StopEvents(); }

std::string TqirWSServer_API_WebPush::DoGetJSText() {
  const auto& e = WebPush.Endpoints;
  std::string s = GetResourceText("QIR_JS_WEBPUSH");
  s = ReplaceAll(std::move(s), "<#serviceworker_js>", e.ServiceWorker.Endpoint);
  s = ReplaceAll(std::move(s), "<#vapidpublickey_url>", e.VAPIDPublicKey.Endpoint);
  s = ReplaceAll(std::move(s), "<#subscription_url>", e.Subscription.Endpoint);
  return ReplaceAll(std::move(s), "<#unsubscription_url>", e.Unsubscription.Endpoint);
}

std::string TqirWSServer_API_WebPush::DoGetHTMLText() {
  return ReplaceAll(GetResourceText("QIR_HTML_WEBPUSH"), "<#webpush_js>", WebPush.Endpoints.WebPush.Endpoint);
}

std::string TqirWSServer_API_WebPush::DoGetServiceWorkerText() {
  return GetResourceText("QIR_JS_WEBPUSH_SERVICEWORKER");
}

std::string TqirWSServer_API_WebPush::DoGetVAPIDPublicKeyText() { return WebPush.VAPID.DER.PublicKey; }

bool TqirWSServer_API_WebPush::DoCustomHTTPRequest(TqirHTTPRequest& aRequest, TqirHTTPResponse& aResponse) {
  const std::string doc = Upper(aRequest.Document);
  auto& e = WebPush.Endpoints;
  using Builtin = std::string (TqirWSServer_API_WebPush::*)();
  struct Static {
    const TqirWSWebPushEndpoint& ep;
    Builtin text;
  };
  const Static statics[] = {{e.Home, &TqirWSServer_API_WebPush::DoGetHTMLText},
                            {e.WebPush, &TqirWSServer_API_WebPush::DoGetJSText},
                            {e.ServiceWorker, &TqirWSServer_API_WebPush::DoGetServiceWorkerText},
                            {e.VAPIDPublicKey, &TqirWSServer_API_WebPush::DoGetVAPIDPublicKeyText}};
  for (const Static& s : statics) {
    // The first enabled match wins, so when two share a path the one earlier in the table answers.
    // Both sides are upper-cased, which makes paths case-insensitive.
    if (!s.ep.Enabled || Upper(s.ep.Endpoint) != doc) continue;
    std::string content = s.ep.ContentText();
    aResponse.Content = content.empty() ? (this->*s.text)() : content;
    aResponse.Code = 200;
    aResponse.ContentType = s.ep.ContentType;
    return true;
  }
  if (e.Subscription.Enabled && Upper(e.Subscription.Endpoint) == doc) {
    DoSubscriptionRequest(aRequest, aResponse);
    return true;
  }
  if (e.Unsubscription.Enabled && Upper(e.Unsubscription.Endpoint) == doc) {
    DoUnsubscriptionRequest(aRequest, aResponse);
    return true;
  }
  // The response has not been touched at this point.
  return false;
}

void TqirWSServer_API_WebPush::DoSubscriptionRequest(TqirHTTPRequest& aRequest, TqirHTTPResponse& aResponse) {
  aResponse.ContentType = WebPush.Endpoints.Subscription.ContentType;
  TqirHTTP_API_WebPush_PushSubscription sub;
  // An empty error means that the checks so far have passed, so the name lookup in
  // CheckPushEndpoint runs only for a body that was read and validated. A body of exactly 16384
  // bytes is still accepted.
  std::string error = aRequest.Content.size() > kMaxSubscriptionBody ? "Subscription too large." : "";
  if (error.empty()) {
    sub.Read(aRequest.Content);
    error = sub.Validate();
  }
  if (error.empty()) error = CheckPushEndpoint(sub.Endpoint, WebPush.TrustedOrigins, Resolver);
  if (!error.empty()) {
    aResponse.Code = 400;
    aResponse.Content = error;
    return;
  }
  int32_t code = 200;
  // Without a raw request the address is empty, so all such subscriptions share one per-address
  // count.
  DoAddSubscription(sub, code, aRequest.Raw ? aRequest.Raw->remote_ip : std::string());
  aResponse.Code = code;
}

void TqirWSServer_API_WebPush::DoUnsubscriptionRequest(TqirHTTPRequest& aRequest, TqirHTTPResponse& aResponse) {
  aResponse.ContentType = WebPush.Endpoints.Unsubscription.ContentType;
  TqirHTTP_API_WebPush_PushSubscription sub;
  // A body over the limit is not read, which leaves Endpoint empty and ends in the same 400. The
  // endpoint alone finds the entry, so the keys are not validated.
  if (aRequest.Content.size() <= kMaxSubscriptionBody) sub.Read(aRequest.Content);
  if (sub.Endpoint.empty()) {
    aResponse.Code = 400;
    aResponse.Content = "Push Subscription Endpoint cannot be empty!";
    return;
  }
  int32_t code = 200;
  DoRemoveSubscription(sub, code);
  aResponse.Code = code;
}

// Both callers' values may be changed by the event: a code outside 200 to 299 records nothing and
// goes back as the reply. A repeated endpoint keeps the success code, as the result of
// AddSubscription is not used.
void TqirWSServer_API_WebPush::DoAddSubscription(TqirHTTP_API_WebPush_PushSubscription& aSubscription, int32_t& aCode,
                                                 const std::string& aAddress) {
  if (OnWebPushSubscription) OnWebPushSubscription(*this, aSubscription, aCode);
  if (aCode < 200 || aCode > 299) return;
  // The event may not change what is recorded into something unusable.
  if (!aSubscription.Validate().empty() ||
      !CheckPushEndpoint(aSubscription.Endpoint, WebPush.TrustedOrigins, Resolver).empty()) {
    aCode = 400;
    return;
  }
  FSubscriptions.AddSubscription(aSubscription, aAddress, WebPush.MaxSubscriptions,
                                 WebPush.MaxSubscriptionsPerAddress);
}

// The entry is removed before the event runs, so the event can set the reply code but does not
// decide on the removal, and it fires even when the endpoint was unknown.
void TqirWSServer_API_WebPush::DoRemoveSubscription(TqirHTTP_API_WebPush_PushSubscription& aSubscription,
                                                    int32_t& aCode) {
  FSubscriptions.RemoveSubscription(aSubscription);
  if (OnWebPushUnsubscription) OnWebPushUnsubscription(*this, aSubscription, aCode);
}

void TqirWSServer_API_WebPush::DoSendNotification(const TqirHTTP_API_WebPush_PushSubscription& aSubscription,
                                                  const std::string& aText) {
  // Names resolve anew: an endpoint that was public may not be any more.
  const std::string error = CheckPushEndpoint(aSubscription.Endpoint, WebPush.TrustedOrigins, Resolver);
  // A refusal is thrown, so the broadcast treats it like a failed delivery.
  if (!error.empty()) throw std::runtime_error(error);
  TqirHTTP_API_WebPush_Client client;
  client.SetVAPID(WebPush.VAPID);
  client.SetWebPushOptions(WebPush.ClientOptions);
  client.SendNotification(aSubscription, aText);
}

void TqirWSServer_API_WebPush::DoBroadcastNotification(const std::string& aText) {
  TqirWebPushSubscriptions::Locked list(FSubscriptions);
  // Going backwards keeps the indexes still to come valid when the current item is erased.
  for (size_t i = list->size(); i-- > 0;) {
    // This shared pointer keeps the item alive if the handler erases it, so it can still be
    // compared by identity below.
    auto item = std::static_pointer_cast<TqirWebPushSubscription>((*list)[i]);
    TqirHTTP_API_WebPush_PushSubscription sub;
    sub.Endpoint = item->ID;
    sub.PublicKey = item->PublicKey;
    sub.AuthSecret = item->AuthSecret;
    try {
      DoSendNotification(sub, aText);
    } catch (const std::exception& E) {
      // Without a handler a failure drops the subscription; a handler sets this to false to keep
      // it.
      bool remove = true;
      if (OnWebPushSendNotificationException) OnWebPushSendNotificationException(*this, sub, E, remove);
      // The handler may have changed the list; remove this item by identity.
      if (remove) {
        for (size_t k = 0; k < list->size(); ++k)
          if ((*list)[k] == item) {
            list->erase(list->begin() + static_cast<std::ptrdiff_t>(k));
            break;
          }
      }
    }
    // Keeps the index in range when the handler removed several: with i at 4 and 2 items left, i
    // becomes 2 and the next turn takes index 1.
    if (i > list->size()) i = list->size();
  }
}

void TqirWSServer_API_WebPush::SendNotification(const TqirHTTP_API_WebPush_PushSubscription& aSubscription,
                                                const TqirWebPushMessage& aMessage) {
  DoSendNotification(aSubscription, aMessage.AsJSON());
}

void TqirWSServer_API_WebPush::SendNotification(const TqirHTTP_API_WebPush_PushSubscription& aSubscription,
                                                const std::string& aMessage) {
  DoSendNotification(aSubscription, aMessage);
}

void TqirWSServer_API_WebPush::BroadcastNotification(const TqirWebPushMessage& aMessage) {
  DoBroadcastNotification(aMessage.AsJSON());
}

void TqirWSServer_API_WebPush::BroadcastNotification(const std::string& aMessage) { DoBroadcastNotification(aMessage); }

}  // namespace qir
