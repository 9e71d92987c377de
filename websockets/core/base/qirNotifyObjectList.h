// The pending events of a component of one kind, in arrival order, over the
// component's notify object (and so its connection type). Any thread adds;
// the component drains under the list's lock.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "platform/runtime/MemoryStream.h"
#include "websockets/core/protocol/qirBase_Classes.h"

namespace qir {

template <class TNotifyObject>
class TqirNotifyObjectList : public TqirThreadList<TNotifyObject> {
 public:
  using ConnectionPtr = decltype(TNotifyObject::Connection);
  using typename TqirThreadList<TNotifyObject>::List;
  using typename TqirThreadList<TNotifyObject>::Locked;

  void AddText(const ConnectionPtr& c, std::string text) {
    auto o = New(c);
    o->Text = std::move(text);
    Append(std::move(o));
  }
  void AddInt(const ConnectionPtr& c, int32_t value) {
    auto o = New(c);
    o->Int = value;
    Append(std::move(o));
  }
  // Copies the whole stream.
  void AddStream(const ConnectionPtr& c, const plat::MemoryStream& data) {
    auto o = New(c);
    o->Stream.assign(data.bytes());
    Append(std::move(o));
  }
  void AddConnection(const ConnectionPtr& c) { Append(New(c)); }
  void AddTexts(const ConnectionPtr& c, std::string text, std::string text1) {
    auto o = New(c);
    o->Text = std::move(text);
    o->Text1 = std::move(text1);
    Append(std::move(o));
  }
  void AddException(const ConnectionPtr& c, std::string text, std::exception_ptr e) {
    auto o = New(c);
    o->Text = std::move(text);
    o->RawException = std::move(e);
    Append(std::move(o));
  }
  // Drops every item first to last (their connection references, and what
  // else they hold, with them) outside the list's lock.
  void DeleteAll(bool /*aFreeConnection*/) {
    List dropped;
    {
      Locked list(*this);
      dropped.swap(*list);
    }
    for (auto& item : dropped) item.reset();
  }
  void Append(std::shared_ptr<TNotifyObject> item) {
    Locked list(*this);
    list->push_back(std::move(item));
  }

 protected:
  static std::shared_ptr<TNotifyObject> New(const ConnectionPtr& c) {
    auto o = std::make_shared<TNotifyObject>();
    o->Connection = c;
    return o;
  }
};

}  // namespace qir
