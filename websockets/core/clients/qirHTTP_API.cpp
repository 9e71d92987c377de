/*
 * Runs the REST verbs through one funnel: a public method wraps its arguments in a lambda, Call
 * prepares the client and invokes the lambda, and the lambda enters the matching virtual Do
 * method, where a subclass can change how the verb is sent. For server-sent events, BindSSE puts a
 * parser between the client's text pieces and DoSSE, and carries a cancel back to the client.
 * Because the client lives only inside Call, changes made to it by OnConfigureClient or a Do
 * method do not reach the next request.
 */
#include "websockets/core/clients/qirHTTP_API.h"

#include <sstream>

namespace qir {

namespace {
struct SSEStop {};
}  // namespace

TqirHTTPAPI_client::TqirHTTPAPI_client() { TLSOptions.Version = TwsTLSVersions::tls1_2; }

// Runs aBody inside the try block, so errors from OnConfigureClient and from the request itself
// are reported the same way.
std::string TqirHTTPAPI_client::Call(const std::vector<std::string>& aHeaders,
                                     const std::function<std::string(TqirIdHTTP&)>& aBody) {
  std::string result;
  try {
    TqirIdHTTP http;
    // The default 0 overrides the client's own 60000 ms; the client turns 0 into -1, which means
    // no limit.
    http.ReadTimeout = ReadTimeout;
    http.HandleRedirects = true;
    http.TLSOptions.Assign(TLSOptions);
    http.Log = FLog;
    http.LogOptions.FileName = FLogFileName;
    // An empty list leaves the new client's header lines alone; otherwise they are cleared first,
    // so that aHeaders replaces them instead of adding to them.
    if (!aHeaders.empty()) {
      http.Request().custom_headers.clear();
      for (const auto& h : aHeaders) http.Request().custom_headers.add_line(h);
    }
    if (OnConfigureClient) OnConfigureClient(http);
    result = aBody(http);
  } catch (const plat::HttpStatusError& e) {
    // Built before the handler check, so the handler and the caller see the same error type, with
    // Status and Body filled in.
    const EqirHTTPAPIError err(e);
    if (!OnHTTPAPIException) throw err;
    OnHTTPAPIException(*this, err);
    return {};
  } catch (const std::exception& e) {
    // A bare throw keeps the exception's own type, so the caller can still catch transport or TLS
    // errors by class.
    if (!OnHTTPAPIException) throw;
    OnHTTPAPIException(*this, e);
    return {};
  }
  return result;
}

void TqirHTTPAPI_client::DoSSE(const std::string& aEvent, const std::string& aData, bool& Cancel) {
  if (OnHTTPAPISSE) OnHTTPAPISSE(*this, aEvent, aData, Cancel);
}

// Both lambdas keep references to the caller's aParser object and aCancel, so these must live
// until the request ends. Replaces an OnSSEMessage that OnConfigureClient may have set.
void TqirHTTPAPI_client::BindSSE(TqirIdHTTP& aHTTP, std::unique_ptr<plat::EventStreamParser>& aParser, bool& aCancel) {
  aParser = std::make_unique<plat::EventStreamParser>([this, &aCancel](const plat::ServerSentEvent& e) {
    // One piece of text can complete several events; if the handler cancels at the first of three,
    // the other two are skipped here.
    if (aCancel) return;
    bool cancel = false;
    DoSSE(e.event, e.data, cancel);
    if (cancel) aCancel = true;
  });
  plat::EventStreamParser* p = aParser.get();
  aHTTP.OnSSEMessage = [p, &aCancel](TqirIdHTTP&, const std::string& aText, bool& Cancel) {
    p->feed(aText);
    // Passes the cancel on only after the whole piece is parsed; the client then breaks off the
    // stream.
    Cancel = aCancel;
  };
}

std::string TqirHTTPAPI_client::DoGet(TqirIdHTTP& aHTTP, const std::string& aURL, bool aSSE) {
  if (aSSE) {
    std::unique_ptr<plat::EventStreamParser> parser;
    bool cancel = false;
    BindSSE(aHTTP, parser, cancel);
    // Blocks until the stream ends or is cancelled, which keeps parser and cancel valid while
    // events arrive. The events went to DoSSE, so the result is empty.
    aHTTP.GetSSE(aURL, "UTF-8");
    return {};
  }
  return aHTTP.Get(aURL);
}

std::string TqirHTTPAPI_client::DoPost(TqirIdHTTP& aHTTP, const std::string& aURL, const std::string& aBody,
                                       const plat::HttpMultipartForm* aForm, bool aForceHTTP1, bool aSSE) {
  std::unique_ptr<plat::EventStreamParser> parser;
  bool cancel = false;
  if (aSSE) BindSSE(aHTTP, parser, cancel);
  // Set after OnConfigureClient has run, so it wins over a version chosen there.
  if (aForceHTTP1) aHTTP.ProtocolVersion = plat::HttpProtocolVersion::Http1_1;
  // A form takes the place of aBody.
  if (aForm) return aHTTP.Post(aURL, *aForm);
  if (aSSE) {
    // PostSSE reads from this stream while sending, so it has to outlive the call.
    std::istringstream body(aBody);
    aHTTP.PostSSE(aURL, &body, "UTF-8");
    return {};
  }
  return aHTTP.Post(aURL, aBody);
}

// An empty aBody sends the request without a body.
std::string TqirHTTPAPI_client::DoDelete(TqirIdHTTP& aHTTP, const std::string& aURL, const std::string& aBody) {
  return aHTTP.Delete(aURL, aBody);
}
std::string TqirHTTPAPI_client::DoPatch(TqirIdHTTP& aHTTP, const std::string& aURL, const std::string& aBody) {
  return aHTTP.Patch(aURL, aBody);
}
std::string TqirHTTPAPI_client::DoPut(TqirIdHTTP& aHTTP, const std::string& aURL, const std::string& aBody) {
  return aHTTP.Put(aURL, aBody);
}

// Capturing by reference is enough, since Call runs the lambda before it returns.
std::string TqirHTTPAPI_client::Get(const std::string& aURL, const std::vector<std::string>& aHeaders, bool aSSE) {
  return Call(aHeaders, [&](TqirIdHTTP& h) { return DoGet(h, aURL, aSSE); });
}
std::string TqirHTTPAPI_client::Post(const std::string& aURL, const std::string& aBody,
                                     const std::vector<std::string>& aHeaders,
                                     const plat::HttpMultipartForm* aMultipartFormData, bool aForceHTTP1, bool aSSE) {
  return Call(aHeaders, [&](TqirIdHTTP& h) { return DoPost(h, aURL, aBody, aMultipartFormData, aForceHTTP1, aSSE); });
}
std::string TqirHTTPAPI_client::Put(const std::string& aURL, const std::string& aBody,
                                    const std::vector<std::string>& aHeaders) {
  return Call(aHeaders, [&](TqirIdHTTP& h) { return DoPut(h, aURL, aBody); });
}
std::string TqirHTTPAPI_client::Patch(const std::string& aURL, const std::string& aBody,
                                      const std::vector<std::string>& aHeaders) {
  return Call(aHeaders, [&](TqirIdHTTP& h) { return DoPatch(h, aURL, aBody); });
}
// Takes the headers before the body, the reverse of Post, Put and Patch.
std::string TqirHTTPAPI_client::Delete(const std::string& aURL, const std::vector<std::string>& aHeader,
                                       const std::string& aBody) {
  return Call(aHeader, [&](TqirIdHTTP& h) { return DoDelete(h, aURL, aBody); });
}

}  // namespace qir
