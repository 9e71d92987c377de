// The request relay: one "request" message per call, answered through the
// pending map by the connector's "response".
#include "foundation/uXJsonObj.h"
#include "gateway/uCompletionString.h"
#include "gateway/uModGateway.h"
#include "platform/runtime/Guid.h"

int32_t TModGateway::ApiRequest(const std::string& Query, std::string& Answer) {
  std::string id;
  auto waiter = std::make_shared<TCompletionString>();
  int32_t status = 0;
  {
    std::shared_lock lk(FConnLock);
    if (!FWSConnection) return 503;
    id = plat::Guid::make().to_string();
    {
      std::lock_guard plk(FPendingLock);
      FPendingResponses[id] = waiter;
    }
    try {
      TXJsonObject req;
      req.SetString("type", "request");
      req.SetString("id", id);
      req.SetString("payload", Query);
      FWSConnection->WriteData(req.ToJSON(true));
    } catch (...) {
      // The connection is failing: the same answer as without a connector.
      status = 503;
    }
  }
  if (status == 0) {
    std::string got = waiter->WaitForResult(FApiTimeout);
    if (waiter->Cancelled()) {
      status = 503;  // the connector went away
    } else {
      Answer = std::move(got);
      status = Answer.empty() ? 408 : 200;
    }
  }
  // Removed before the waiter goes: a late answer then finds nothing.
  std::lock_guard plk(FPendingLock);
  FPendingResponses.erase(id);
  return status;
}

void TModGateway::CompleteRequest(const std::string& Id, const std::string& Payload) {
  std::lock_guard lk(FPendingLock);
  auto it = FPendingResponses.find(Id);
  if (it == FPendingResponses.end()) return;
  it->second->SetResult(Payload);
  FPendingResponses.erase(it);
}
