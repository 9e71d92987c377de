/*
 * Keeps named groups of connections and sends a text to the groups whose name matches a mask. The
 * outer list holds groups, and each group holds a member list keyed by connection Guid; both lists
 * have their own lock. Adding a connection creates its group on first use, and a change of
 * membership travels from the group through its two callbacks to the handlers set on the outer
 * object. Groups are not dropped here when their last member leaves, so a later add under that
 * name finds the same one.
 */
#include "websockets/server/qirWebSocket_Server_Groups.h"

#include <algorithm>

#include "websockets/core/protocol/qirWebSocket_Helpers.h"

namespace qir {

// ---------------------------------------------------------------- members

void TqirWSServerGroupClientItem::SetConnection(TqirWSConnectionPtr aConnection) {
  FConnection = std::move(aConnection);
  // Read from the member, as the argument has been moved from. The id is a copy taken now, and is
  // empty for a null connection.
  ID = FConnection ? FConnection->Guid() : std::string();
}

// Returns false for a null connection or a Guid already listed. Check and insertion share one
// lock, so two threads adding the same connection cannot both succeed.
bool TqirWSServerGroups_Clients::Add(const TqirWSConnectionPtr& aConnection) {
  if (!aConnection) return false;
  const auto guid = aConnection->Guid();
  Locked list(*this);
  for (const auto& p : *list)
    if (p && p->ID == guid) return false;
  auto item = std::make_shared<TqirWSServerGroupClientItem>();
  item->SetConnection(aConnection);
  list->push_back(std::move(item));
  return true;
}

// Matches by Guid, not by pointer. False means null or not a member.
bool TqirWSServerGroups_Clients::Remove(const TqirWSConnectionPtr& aConnection) {
  return aConnection && DeleteItem(std::string_view(aConnection->Guid()));
}

std::shared_ptr<TqirWSServerGroupClientItem> TqirWSServerGroups_Clients::GetClientByIndex(int Index) {
  return std::dynamic_pointer_cast<TqirWSServerGroupClientItem>(GetItemByIndex(Index));
}

// ---------------------------------------------------------------- one group

TqirWSServerGroups_Clients& TqirWSServerGroupItem::Clients() {
  // Built on first use; call_once lets several threads arrive together and still share one list.
  std::call_once(clientsOnce_, [this] { FClients = std::make_unique<TqirWSServerGroups_Clients>(); });
  return *FClients;
}

bool TqirWSServerGroupItem::Add(const TqirWSConnectionPtr& aConnection) {
  auto& clients = Clients();
  // Held across the change and the event, so events of one group come in the order of its changes.
  // The inner call locks the same list again on this thread, so the lock has to be re-entrant.
  TqirWSServerGroups_Clients::Locked list(clients);
  if (!clients.Add(aConnection)) return false;
  if (FOnClientAdded) FOnClientAdded(*this, aConnection);
  return true;
}

bool TqirWSServerGroupItem::Remove(const TqirWSConnectionPtr& aConnection) {
  auto& clients = Clients();
  TqirWSServerGroups_Clients::Locked list(clients);
  if (!clients.Remove(aConnection)) return false;
  if (FOnClientRemoved) FOnClientRemoved(*this, aConnection);
  return true;
}

void TqirWSServerGroupItem::BroadCast(const std::string& aMessage) {
  auto& clients = Clients();
  // Membership stays fixed until the last write returns; joins and leaves of this group wait that
  // long.
  TqirWSServerGroups_Clients::Locked list(clients);
  for (const auto& p : *list) {
    auto member = std::static_pointer_cast<TqirWSServerGroupClientItem>(p);
    try {
      if (auto c = member ? member->Connection() : nullptr) c->WriteData(aMessage);
    } catch (...) {
      // A member whose socket failed does not keep the text from the others.
    }
  }
}

// ---------------------------------------------------------------- groups

void TqirWSServerGroups::SetOnClientAdded(TqirWSServerGroupClientAddedEvent h) {
  std::lock_guard<std::mutex> g(handlersMu_);
  FOnClientAdded = std::move(h);
}

void TqirWSServerGroups::SetOnClientRemoved(TqirWSServerGroupClientRemovedEvent h) {
  std::lock_guard<std::mutex> g(handlersMu_);
  FOnClientRemoved = std::move(h);
}

// The handler is copied under the mutex and called after it is released. It may therefore set a
// new handler itself, and a replacement from another thread does not destroy the one still
// running.
void TqirWSServerGroups::ClientAdded(const TqirWSServerGroupItem& aGroup, const TqirWSConnectionPtr& aConnection) {
  TqirWSServerGroupClientAddedEvent h;
  {
    std::lock_guard<std::mutex> g(handlersMu_);
    h = FOnClientAdded;
  }
  if (h) h(this, aGroup, aConnection);
}

void TqirWSServerGroups::ClientRemoved(const TqirWSServerGroupItem& aGroup, const TqirWSConnectionPtr& aConnection) {
  TqirWSServerGroupClientRemovedEvent h;
  {
    std::lock_guard<std::mutex> g(handlersMu_);
    h = FOnClientRemoved;
  }
  if (h) h(this, aGroup, aConnection);
}

std::shared_ptr<TqirWSServerGroupItem> TqirWSServerGroups::GetGroupByName(const std::string& aGroupName) {
  return std::dynamic_pointer_cast<TqirWSServerGroupItem>(GetItem(std::string_view(aGroupName)));
}

std::shared_ptr<TqirWSServerGroupItem> TqirWSServerGroups::GetGroup(int Index) {
  return std::dynamic_pointer_cast<TqirWSServerGroupItem>(GetItemByIndex(Index));
}

bool TqirWSServerGroups::Add(const std::string& aGroupName, const TqirWSConnectionPtr& aConnection) {
  if (!aConnection) return false;
  // Until the first add, Remove and BroadCast return without touching the list.
  FInitialized = true;
  std::shared_ptr<TqirWSServerGroupItem> group;
  {
    // Lookup and insertion form one step, otherwise two threads could each create a group of the
    // same name.
    Locked list(*this);
    group = GetGroupByName(aGroupName);
    if (!group) {
      group = std::make_shared<TqirWSServerGroupItem>();
      group->ID = aGroupName;
      // The callbacks hold a plain pointer to this object, so it must outlive any use of a group
      // pointer handed out. They are set before the group enters the list, so no one finds it
      // without them.
      group->FOnClientAdded = [this](const TqirWSServerGroupItem& g, const TqirWSConnectionPtr& c) {
        ClientAdded(g, c);
      };
      group->FOnClientRemoved = [this](const TqirWSServerGroupItem& g, const TqirWSConnectionPtr& c) {
        ClientRemoved(g, c);
      };
      list->push_back(group);
    }
  }
  // Called with the group list unlocked, so the added handler runs under the member lock alone.
  // The result is false when the connection was already in the group.
  return group->Add(aConnection);
}

// Takes the connection out of every group it is in, with one removed event for each. If "a" was
// created before "b", the event for "b" comes first. These handlers run with both the group list
// and that group's member list locked.
void TqirWSServerGroups::Remove(const TqirWSConnectionPtr& aConnection) {
  if (!FInitialized || !aConnection) return;
  Locked list(*this);
  for (auto it = list->rbegin(); it != list->rend(); ++it)
    if (auto group = std::static_pointer_cast<TqirWSServerGroupItem>(*it)) group->Remove(aConnection);
}

void TqirWSServerGroups::BroadCast(const std::string& aGroupMask, const std::string& aMessage) {
  if (!FInitialized) return;
  Locked list(*this);
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    auto group = std::static_pointer_cast<TqirWSServerGroupItem>(*it);
    // Matching is per group, not per connection: a member of two matching groups gets the text
    // twice.
    if (group && TextMatchesMask(group->ID, aGroupMask)) group->BroadCast(aMessage);
  }
}

}  // namespace qir
