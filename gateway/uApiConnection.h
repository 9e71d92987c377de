// TApiConnection: what the gateway uses of one app-connector connection.
// The endpoint's events wrap each library connection in one of these (its
// Guid, and WriteData/Disconnect forwarded to the connection); tests give
// fakes. Both operations may be called from any thread; Disconnect may be
// called more than once.
#pragma once

#include <functional>
#include <string>

struct TApiConnection {
  // Identity: the connection's 32-digit identifier, stable for its life.
  std::string Guid;
  // Sends one text message; throws when the write fails.
  std::function<void(const std::string&)> WriteData;
  // Closes the connection; its disconnect event follows on its own thread.
  std::function<void()> Disconnect;
};
