// The HTTP/2 client's answers: responses, fragments, pushes, RST_STREAM, GOAWAY.
#include "websockets/core/clients/qirHTTP2_Client.h"

#include <optional>
#include <utility>

#include "websockets/core/protocol/qirHTTP2_Const.h"
#include "websockets/core/clients/qirHTTP2_Client_Internal.h"

namespace qir {

using namespace h2client;

namespace {

// Returns the first field whose name matches exactly, case included, or null if there is none. The
// pointer leads into the list itself, so it is valid only while that list is neither changed nor
// destroyed.
const std::string* FindField(const TqirHTTP2_HeaderList& l, std::string_view name) {
  for (const auto& f : l)
    if (f.FName == name) return &f.FValue;
  return nullptr;
}

std::vector<std::string> Lines(const TqirHTTP2_HeaderList& l) {
  std::vector<std::string> out;
  out.reserve(l.size());
  for (const auto& f : l) out.push_back(f.FName + "=" + f.FValue);
  return out;
}

// As Lines, into the strings aOut already holds.
void AssignLines(std::vector<std::string>& aOut, const TqirHTTP2_HeaderList& l) {
  // Resizing keeps the strings already there, and assigning and appending in place then lets each
  // reuse its capacity; a shorter list drops the surplus lines.
  aOut.resize(l.size());
  for (size_t i = 0; i < l.size(); ++i) {
    std::string& line = aOut[i];
    line.assign(l[i].FName);
    line += '=';
    line += l[i].FValue;
  }
}

}  // namespace

// ---- answers ----

TqirHTTP2RequestProperty TqirHTTP2CLient_Base::RequestPropertyOf(const TqirHTTP2_StreamContextPtr& ctx) const {
  // A null context, as for a pushed response, yields a default property.
  TqirHTTP2RequestProperty p;
  if (ctx) FillRequestProperty(ctx, p);
  return p;
}

void TqirHTTP2CLient_Base::FillRequestProperty(const TqirHTTP2_StreamContextPtr& ctx, TqirHTTP2RequestProperty& p) const {
  // Assigned field by field: a reused property keeps its buffers.
  p.Method = ctx->Method;
  // Req() is copied first, then its method and URL are overwritten from the context, because a
  // redirect changes Method and Path there.
  p.Request = ctx->Req();
  p.Request.Method = ctx->Method;
  p.Request.URL = ctx->Path;
  p.URL = ctx->Url();
  if (ctx->Item)
    p.ID = ctx->Item->ID;
  else
    p.ID.clear();
}

// Ends a stream without an answer. A blocked waiter gets the error and no event is raised;
// otherwise the text of aError decides. The connection-loss text is compared literally, so callers
// that want the request kept pending must pass exactly that string.
void TqirHTTP2CLient_Base::DoStreamFailed(TqirHTTP2ConnectionClient& c, const TqirHTTP2_StreamContextPtr& ctx,
                                          const std::string& aError) {
  if (ctx->Wait) {
    // Done and Error are set under the mutex, so the waiter can't see one without the other.
    std::lock_guard g(ctx->Wait->Mu);
    ctx->Wait->Done = true;
    ctx->Wait->Error = aError;
    ctx->Wait->CV.notify_all();
    return;
  }
  // Lost with the connection: stays pending for a reconnect. Failed
  // otherwise: answered with the error.
  if (aError == "Connection lost before the response.") return;
  Answered(ctx->Item);
  ReportError(&c, aError);
}

// Takes one complete response through its stages: follow a redirect, hand the answer to a waiter,
// or decode it and raise OnHTTP2Response. A pushed response comes with aPromised, the request
// headers the server promised.
void TqirHTTP2CLient_Base::DoStreamResponse(TqirHTTP2ConnectionClient& c, uint32_t aStreamIdentifier,
                                            const TqirHTTP2_StreamContextPtr& ctx, TqirHTTP2_HeaderList aHeaders,
                                            std::string aBody, const TqirHTTP2_HeaderList* aPromised) {
  const std::string* status = FindField(aHeaders, ":status");
  // Redirects: 302 only, on this connection, never to another authority.
  if (ctx && status && *status == "302") {
    const std::string* location = FindField(aHeaders, "location");
    std::string path;
    bool here = false;
    if (location && !location->empty()) {
      // One leading slash means a path on this server. "//host/x" names an authority, so it goes
      // to SplitURL instead, while a lone "/" passes the size test.
      if ((*location)[0] == '/' && (location->size() < 2 || (*location)[1] != '/')) {
        path = *location;
        here = true;
      } else {
        std::string scheme, host, p;
        int port = 443;
        // Scheme and authority must both match this connection. If they don't, "here" stays false
        // and the 302 is delivered as an ordinary answer.
        if (SplitURL(*location, scheme, host, port, p) && scheme == SchemeOf() && AuthorityOf(host, port) == c.Host()) {
          path = p;
          here = true;
        }
      }
    }
    if (here) {
      // Tested before counting: with MaxRedirects at 5, five redirects are followed and the sixth
      // 302 fails the stream.
      if (ctx->Redirects >= MaxRedirects) {
        DoStreamFailed(c, ctx, "Too many redirects (more than " + std::to_string(MaxRedirects) + ").");
        return;
      }
      ++ctx->Redirects;
      if (ctx->Item) ctx->Item->Redirects = ctx->Redirects;
      // The follow-up is a GET without a body, whatever the original method was. The same context
      // is sent again, so its waiter or item stays attached.
      ctx->Method = Th2Methods::h2meGet;
      ctx->Path = path;
      ctx->HasBody = false;
      ctx->Body.clear();
      ctx->Req().Redirect = true;
      // Zero means that nothing was sent. The text passed below then leaves an asynchronous
      // request pending, while a waiter is released with the error.
      if (c.SendRequest(ctx) != 0) return;
      DoStreamFailed(c, ctx, "Connection lost before the response.");
      return;
    }
  }
  if (ctx && ctx->Wait) {
    auto& w = *ctx->Wait;
    // Decoded like the queued answers below, before the waiter sees it.
    std::string body, why;
    const std::string* coding = FindField(aHeaders, "content-encoding");
    // Inflation is done before the mutex is taken, so the waiter's lock isn't held during the
    // work. MaxInflatedSize bounds the output.
    const bool decoded = !coding || InflateHTTP2Body(*coding, aBody, MaxInflatedSize, body, &why);
    if (!coding) body = std::move(aBody);
    std::lock_guard g(w.Mu);
    w.Response.Headers = Lines(aHeaders);
    if (decoded)
      w.Response.Content = std::move(body);
    else
      w.Error = why;
    w.Done = true;
    w.CV.notify_all();
    return;
  }
  if (ctx) Answered(ctx->Item);
  // Raised here on the reading thread: its connection's event data are
  // reused, so that their strings keep their buffers from one answer to the
  // next. Else (posted, or raised from within an event) they are the
  // event's own.
  const bool here = NotifyEvents() == TwsNotifyEvent::neNoSync;
  // eventBusy_ guards against nesting: an answer handled while a handler still holds the shared
  // event data must not overwrite them.
  const bool reuse = here && !c.eventBusy_;
  std::optional<TqirHTTP2RequestProperty> ownReq;
  std::optional<TqirHTTP2ResponseProperty> ownResp;
  TqirHTTP2RequestProperty& req = reuse ? c.eventReq_ : ownReq.emplace();
  TqirHTTP2ResponseProperty& resp = reuse ? c.eventResp_ : ownResp.emplace();
  // The destructor runs on every way out below, including the decoding error, the 401 branch and
  // an exception from a handler. With a null connection it does nothing.
  struct Release {
    TqirHTTP2ConnectionClient* c;
    ~Release() {
      if (!c) return;
      c->eventBusy_ = false;
      std::string().swap(c->eventResp_.Data);  // bodies are not kept between answers
    }
  } release{reuse ? &c : nullptr};
  if (reuse) c.eventBusy_ = true;
  AssignLines(resp.Headers, aHeaders);
  resp.StreamIdentifier = aStreamIdentifier;
  if (ctx)
    FillRequestProperty(ctx, req);
  else
    req = TqirHTTP2RequestProperty();
  // A reused property may still hold the previous answer's promise.
  resp.PushPromise.clear();
  // The promised headers describe the request a push answers. An unknown method name gives a
  // negative index and leaves Method as it was.
  if (aPromised) {
    resp.PushPromise = Lines(*aPromised);
    if (const std::string* p = FindField(*aPromised, ":path")) req.URL = *p;
    if (const std::string* m = FindField(*aPromised, ":method"); m && H2MethodIndex(*m) >= 0)
      req.Method = static_cast<Th2Methods>(H2MethodIndex(*m));
    req.Request.Method = req.Method;
    req.Request.URL = req.URL;
  }
  const std::string* coding = FindField(aHeaders, "content-encoding");
  if (!coding || coding->empty()) {
    resp.Data = std::move(aBody);
  } else if (std::string why; !InflateHTTP2Body(*coding, aBody, MaxInflatedSize, resp.Data, &why)) {
    // A body that can't be decoded is reported as an error, and OnHTTP2Response is not raised for
    // it.
    ReportError(&c, why + " (" + req.URL + ")");
    return;
  }
  // A 401 to a request of our own goes to Authorization instead of the event. A push has no
  // context to authorize, so its 401 is delivered like any answer.
  if (resp.Status() == 401 && ctx) return Authorization(c, ctx, resp);
  if (here) {
    if (!IsDestroying() && OnHTTP2Response) OnHTTP2Response(*this, c, req, resp);
    return;
  }
  // The queued event may run after this method returns, so it holds a shared reference to the
  // connection. Moving req and resp is possible because reuse is false here and both are local.
  auto keep = std::static_pointer_cast<TqirHTTP2ConnectionClient>(c.shared_from_this());
  Notify(false, [this, keep, req = std::move(req), resp = std::move(resp)] {
    if (OnHTTP2Response) OnHTTP2Response(*this, *keep, req, resp);
  });
}

void TqirHTTP2CLient_Base::OnFragment(TqirHTTP2ConnectionClient& c, const TqirHTTP2_StreamContextPtr& ctx,
                                      uint32_t aStream, std::string aBytes) {
  // Without a handler, the fragment isn't copied or queued. The handler is tested again when the
  // event runs, as it may have been removed meanwhile.
  if (!OnHTTP2ResponseFragment) return;
  auto keep = std::static_pointer_cast<TqirHTTP2ConnectionClient>(c.shared_from_this());
  TqirHTTP2ResponseFragmentProperty f;
  f.Bytes = std::move(aBytes);
  f.StreamIdentifier = aStream;
  Notify(false, [this, keep, req = RequestPropertyOf(ctx), f = std::move(f)] {
    if (OnHTTP2ResponseFragment) OnHTTP2ResponseFragment(*this, *keep, req, f);
  });
}

// Returns true if the handler refused the push. The lambda captures locals by reference and cancel
// is read right after, so this event must finish before Notify returns.
bool TqirHTTP2CLient_Base::OnPushPromise(TqirHTTP2ConnectionClient& c, const TqirHTTP2_Frame_PushPromise& f) {
  bool cancel = false;
  if (OnHTTP2PushPromise)
    Notify(true, [&] {
      if (OnHTTP2PushPromise) OnHTTP2PushPromise(*this, c, f, cancel);
    });
  if (cancel) c.CancelStream(f.FPromisedStreamid, h2erREFUSED_STREAM);
  return cancel;
}

void TqirHTTP2CLient_Base::OnRSTStream(TqirHTTP2ConnectionClient& c, uint32_t aStream, uint32_t aCode) {
  TqirHTTP2RSTStreamProperty p;
  p.ErrorCode = aCode;
  p.ErrorDescription = H2ErrorCodeName(aCode);
  if (OnHTTP2RSTStream)
    Notify(true, [&] {
      if (OnHTTP2RSTStream) OnHTTP2RSTStream(*this, c, p);
    });
  // The event is raised even for a stream without a context; only the retry and failure handling
  // need one.
  auto ctx = c.TakeContext(aStream);
  if (!ctx) return;
  // NumReq grows only for a refused stream that has an item, since the tests short-circuit. With a
  // limit of 3, a count going from 2 to 3 is requeued, and from 3 to 4 fails.
  if (aCode == h2erREFUSED_STREAM && ctx->Item && ++ctx->Item->NumReq <= RequestMaxRetries) {
    // Refused before any processing: safe to send again, a bounded number
    // of times.
    RequeueRefused({ctx->Item});
    WakeRequestThread();
    return;
  }
  DoStreamFailed(c, ctx, "Stream reset by the server: " + p.ErrorDescription + ".");
}

void TqirHTTP2CLient_Base::OnGoAway(TqirHTTP2ConnectionClient& c, const TqirHTTP2_Frame_GoAway& f) {
  c.goAwayLastStream_ = f.FLastStreamid;
  // A negative ResponseTimeout counts as zero, which puts the deadline at the present moment.
  c.goAwayDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ResponseTimeout, 0));
  c.goingAway_ = true;
  // The exchange lets only the first caller send our own GOAWAY, so a repeated one from the server
  // isn't answered twice.
  if (!c.goAwaySent_.exchange(true)) {
    // A failed write is swallowed so that the event and the sorting of streams below still take
    // place.
    try {
      uint32_t last;
      {
        std::lock_guard g(c.FFrameWrite->Streams().Lock);
        last = c.FFrameWrite->Streams().FLastEven;
      }
      c.FFrameWrite->WriteGoAway(last, h2erNO_ERROR);
      c.Flush();
    } catch (const std::exception&) {
    }
  }
  TqirHTTP2GoAwayProperty p;
  p.LastStreamId = f.FLastStreamid;
  p.ErrorCode = f.FErrorCode;
  p.ErrorDescription = H2ErrorCodeName(f.FErrorCode);
  p.AdditionalDebugData = f.FAdditionalDebugData;
  auto keep = std::static_pointer_cast<TqirHTTP2ConnectionClient>(c.shared_from_this());
  Notify(false, [this, keep, p] {
    if (OnHTTP2GoAway) OnHTTP2GoAway(*this, *keep, p);
  });
  // Streams above the last one the server processes were never processed:
  // asynchronous ones are sent again on a new connection.
  std::vector<TqirHTTP2_RequestPtr> again;
  // Contexts are gathered under ctxMu_ and handled after it is released, because DoStreamFailed
  // takes the waiter's mutex and can raise events.
  std::vector<TqirHTTP2_StreamContextPtr> failed;
  {
    std::lock_guard g(c.ctxMu_);
    for (auto it = c.contexts_.begin(); it != c.contexts_.end();) {
      // With a last stream of 5, streams 1, 3 and 5 stay and can still be answered, while 7 and 9
      // are removed.
      if (it->first > f.FLastStreamid) {
        if (it->second->Item)
          again.push_back(it->second->Item);
        else
          failed.push_back(it->second);
        it = c.contexts_.erase(it);
      } else {
        ++it;
      }
    }
  }
  RequeueRefused(std::move(again));
  for (auto& ctx : failed) DoStreamFailed(c, ctx, "The server did not process the request (GOAWAY).");
}

}  // namespace qir
