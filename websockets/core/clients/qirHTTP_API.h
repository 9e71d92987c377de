// Base of the REST API components: each call sends one request on a fresh
// TqirIdHTTP (redirects followed) and returns the answer's body as text.
// Errors go to OnHTTPAPIException when assigned (the call then returns ""),
// else to the caller; a status error's message ends in ". " and the body.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "websockets/core/websocket/qirHTTP_Classes.h"
#include "websockets/core/clients/qirHTTP_Client.h"

namespace qir {

// A status error as the REST calls report it.
class EqirHTTPAPIError : public std::runtime_error {
 public:
  EqirHTTPAPIError(const plat::HttpStatusError& e)
      : std::runtime_error(std::string(e.what()) + ". " + e.body()), Status(e.status()), Body(e.body()) {}
  int Status;
  std::string Body;
};

class TqirHTTPAPI_client;
using TqirHTTPAPIExceptionEvent = std::function<void(TqirHTTPAPI_client& Sender, const std::exception& E)>;
using TqirHTTPAPISSEEvent =
    std::function<void(TqirHTTPAPI_client& Sender, const std::string& aEvent, const std::string& aData, bool& Cancel)>;

class TqirHTTPAPI_client : public TqirHTTPComponentClient_Base {
 public:
  TqirHTTPAPI_client();

  int32_t ReadTimeout = 0;  // ms; 0: no limit
  TqirIdHTTPTLS_Options TLSOptions;
  bool FLog = false;
  std::string FLogFileName;
  TqirHTTPAPIExceptionEvent OnHTTPAPIException;
  TqirHTTPAPISSEEvent OnHTTPAPISSE;
  // Applied to each request's client after the component's settings (proxy,
  // verification event, ...); not part of the component's own settings.
  std::function<void(TqirIdHTTP&)> OnConfigureClient;

  // aHeaders: "Name: value" lines that replace the request's custom headers.
  std::string Get(const std::string& aURL, const std::vector<std::string>& aHeaders = {}, bool aSSE = false);
  std::string Post(const std::string& aURL, const std::string& aBody, const std::vector<std::string>& aHeaders = {},
                   const plat::HttpMultipartForm* aMultipartFormData = nullptr, bool aForceHTTP1 = false,
                   bool aSSE = false);
  // Bodies are sent as UTF-8, like Post's.
  std::string Put(const std::string& aURL, const std::string& aBody, const std::vector<std::string>& aHeaders = {});
  std::string Patch(const std::string& aURL, const std::string& aBody, const std::vector<std::string>& aHeaders = {});
  std::string Delete(const std::string& aURL, const std::vector<std::string>& aHeader = {},
                     const std::string& aBody = {});

 protected:
  // Server-sent events: every complete event of the received text, once.
  virtual void DoSSE(const std::string& aEvent, const std::string& aData, bool& Cancel);
  virtual std::string DoGet(TqirIdHTTP& aHTTP, const std::string& aURL, bool aSSE);
  virtual std::string DoPost(TqirIdHTTP& aHTTP, const std::string& aURL, const std::string& aBody,
                             const plat::HttpMultipartForm* aForm, bool aForceHTTP1, bool aSSE);
  virtual std::string DoDelete(TqirIdHTTP& aHTTP, const std::string& aURL, const std::string& aBody);
  virtual std::string DoPatch(TqirIdHTTP& aHTTP, const std::string& aURL, const std::string& aBody);
  virtual std::string DoPut(TqirIdHTTP& aHTTP, const std::string& aURL, const std::string& aBody);

 private:
  std::string Call(const std::vector<std::string>& aHeaders, const std::function<std::string(TqirIdHTTP&)>& aBody);
  void BindSSE(TqirIdHTTP& aHTTP, std::unique_ptr<plat::EventStreamParser>& aParser, bool& aCancel);
};

}  // namespace qir
