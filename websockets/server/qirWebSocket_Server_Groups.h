// Named groups of server connections: the application puts connections into
// groups and sends a text to every member of the groups whose names match a
// mask. The server takes a closing connection out of every group.
//
//   server.Groups().Add("room1", c);            // true: c was not a member
//   server.Groups().BroadCast("room*", "hi");   // every member of room1, room2, ...
//   server.Groups().Remove(c);                  // out of every group
//
// Locks: the groups list and each member list have their own lock. A
// broadcast holds the groups' lock and, inside it, one group's members lock;
// OnClientAdded/OnClientRemoved run with the member list locked, so their
// handlers must not wait for another thread that broadcasts on these groups.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "websockets/core/base/qirBase_Queues.h"
#include "websockets/core/websocket/qirWebSocket_Classes.h"

namespace qir {

class TqirWSServerGroupItem;

using TqirWSServerGroupClientAddedEvent =
    std::function<void(void* Sender, const TqirWSServerGroupItem& aGroup, const TqirWSConnectionPtr& aConnection)>;
using TqirWSServerGroupClientRemovedEvent = TqirWSServerGroupClientAddedEvent;

// One member; its ID is the connection's Guid.
class TqirWSServerGroupClientItem : public TqirQueueItemBase {
 public:
  TqirWSConnectionPtr Connection() const { return FConnection; }
  // Also sets ID to the connection's Guid.
  void SetConnection(TqirWSConnectionPtr aConnection);

 private:
  TqirWSConnectionPtr FConnection;
};

// The members of one group, keyed by Guid.
class TqirWSServerGroups_Clients : public TqirQueue {
 public:
  TqirWSServerGroups_Clients() { OwnObjects = true; }
  // False when a member with that Guid is already there.
  bool Add(const TqirWSConnectionPtr& aConnection);
  // By Guid; false when it was no member.
  bool Remove(const TqirWSConnectionPtr& aConnection);
  // Nothing when out of range.
  std::shared_ptr<TqirWSServerGroupClientItem> GetClientByIndex(int Index);
};

// One group; its ID is the group's name.
class TqirWSServerGroupItem : public TqirQueueItemBase {
 public:
  // Answer true when the membership changed; then OnClientAdded /
  // OnClientRemoved fires.
  bool Add(const TqirWSConnectionPtr& aConnection);
  bool Remove(const TqirWSConnectionPtr& aConnection);
  // WriteData to each member, first to last, under the members' lock; a
  // member that fails is skipped.
  void BroadCast(const std::string& aMessage);
  void WriteData(const std::string& aMessage) { BroadCast(aMessage); }
  TqirWSServerGroups_Clients& Clients();

  std::function<void(const TqirWSServerGroupItem&, const TqirWSConnectionPtr&)> FOnClientAdded, FOnClientRemoved;

 private:
  std::once_flag clientsOnce_;
  std::unique_ptr<TqirWSServerGroups_Clients> FClients;
};

class TqirWSServerGroups : public TqirQueue {
 public:
  TqirWSServerGroups() { OwnObjects = true; }

  // Creates the group when missing; true when the connection was not yet a
  // member of it.
  bool Add(const std::string& aGroupName, const TqirWSConnectionPtr& aConnection);
  // Out of every group (last to first); nothing before the first Add.
  void Remove(const TqirWSConnectionPtr& aConnection);
  // aMessage to the members of every group whose name matches aGroupMask
  // ("*" and "?", ignoring case), last group to first; nothing before the
  // first Add.
  void BroadCast(const std::string& aGroupMask, const std::string& aMessage);
  std::shared_ptr<TqirWSServerGroupItem> GetGroupByName(const std::string& aGroupName);
  // Nothing when the index is out of range.
  std::shared_ptr<TqirWSServerGroupItem> GetGroup(int Index);

  void SetOnClientAdded(TqirWSServerGroupClientAddedEvent h);
  void SetOnClientRemoved(TqirWSServerGroupClientRemovedEvent h);

 private:
  void ClientAdded(const TqirWSServerGroupItem& aGroup, const TqirWSConnectionPtr& aConnection);
  void ClientRemoved(const TqirWSServerGroupItem& aGroup, const TqirWSConnectionPtr& aConnection);

  std::atomic<bool> FInitialized{false};
  std::mutex handlersMu_;
  TqirWSServerGroupClientAddedEvent FOnClientAdded;
  TqirWSServerGroupClientRemovedEvent FOnClientRemoved;
};

}  // namespace qir
