// The app-connector endpoint's events: the connector slot, its
// authentication and the "auth", "mail" and "response" messages.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "foundation/uXJsonObj.h"
#include "gateway/uCompletionString.h"
#include "gateway/uModGateway.h"
#include "platform/runtime/Crypto.h"
#include "platform/runtime/Paths.h"
#include "platform/runtime/ThreadPool.h"
#include "platform/zip/ZipExtract.h"

void TModGateway::ApiServerConnect(const std::shared_ptr<TApiConnection>& Connection) {
  if (FLogger) FLogger->Trace("TAVO Instance connecting");
  bool refuse = false;
  std::shared_ptr<TApiConnection> evicted;
  {
    std::unique_lock lk(FConnLock);
    if (FWSConnection) {
      refuse = true;
    } else {
      // It waits beside the free slot until it authenticates; only a valid
      // "auth" takes the slot, so a silent client keeps nobody out.
      FWaiting.push_back({Connection, std::chrono::steady_clock::now() + FAuthGrace});
      if (FWaiting.size() > kMaxWaitingConnectors) {
        evicted = std::move(FWaiting.front().Connection);
        FWaiting.pop_front();
      }
    }
  }
  if (refuse) {
    if (FLogger) FLogger->Trace("Already have connection, disconnecting new connection");
    Connection->Disconnect();
    return;
  }
  if (evicted) {
    if (FLogger) FLogger->Trace("Too many connections without authentication, disconnecting the oldest");
    evicted->Disconnect();
  }
  FAuthWake.notify_all();
}

void TModGateway::ApiServerDisconnect(const std::shared_ptr<TApiConnection>& Connection, int /*Code*/) {
  if (FLogger) FLogger->Trace("Disconnecting TAVO Instance");
  std::unique_lock lk(FConnLock);
  if (FWSConnection && FWSConnection->Guid == Connection->Guid) {
    FWSConnection.reset();
    // Every waiting relay was written to this connection: none of them
    // gets an answer now, so they end at once instead of at the time-out.
    std::lock_guard plk(FPendingLock);
    for (auto& [id, waiter] : FPendingResponses) waiter->Cancel();
    FPendingResponses.clear();
    return;
  }
  for (auto it = FWaiting.begin(); it != FWaiting.end(); ++it) {
    if (it->Connection->Guid == Connection->Guid) {
      FWaiting.erase(it);
      break;
    }
  }
}

void TModGateway::WatchAuthentication() {
  try {
    std::unique_lock lk(FConnLock);
    while (!FStopping) {
      if (FWaiting.empty()) {
        FAuthWake.wait(lk);
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      auto earliest = std::chrono::steady_clock::time_point::max();
      for (const auto& w : FWaiting) earliest = std::min(earliest, w.Deadline);
      if (now < earliest) {
        FAuthWake.wait_until(lk, earliest);
        continue;
      }
      // Out of the list first: what a closed connection still sends is not
      // acted on, and each is closed once.
      std::vector<std::shared_ptr<TApiConnection>> late;
      for (auto it = FWaiting.begin(); it != FWaiting.end();) {
        if (it->Deadline <= now) {
          late.push_back(std::move(it->Connection));
          it = FWaiting.erase(it);
        } else {
          ++it;
        }
      }
      lk.unlock();
      for (auto& c : late) {
        try {
          c->Disconnect();
        } catch (...) {
        }
      }
      late.clear();
      lk.lock();
    }
  } catch (...) {
    // A lock failure leaves the watch off; connections are still closed by
    // the peer or a wrong token.
  }
}

void TModGateway::ApiServerMessage(const std::shared_ptr<TApiConnection>& Connection, const std::string& Text) {
  bool kept = false, waiting = false;
  {
    std::shared_lock lk(FConnLock);
    kept = FWSConnection && FWSConnection->Guid == Connection->Guid;
    if (!kept)
      for (const auto& w : FWaiting)
        if (w.Connection->Guid == Connection->Guid) {
          waiting = true;
          break;
        }
  }
  // A connection that is neither kept nor waiting is being closed: nothing
  // it sends counts, and it is not even parsed.
  if (!kept && !waiting) return;

  std::unique_ptr<TXJsonBaseObject> doc =
      TXJsonBaseObject::ParseUtf8Bytes(Text.data(), static_cast<std::ptrdiff_t>(Text.size()));
  if (!doc) return;
  auto* msg = dynamic_cast<TXJsonObject*>(doc.get());
  if (!msg) throw EJsonException("Message is not a JSON object");
  const std::string type = msg->GetString("type");

  if (type == "auth") {
    if (msg->GetString("token") != FApiToken) {
      Connection->Disconnect();
      return;
    }
    if (!kept) {
      bool refuse = false;
      {
        std::unique_lock lk(FConnLock);
        auto it = FWaiting.begin();
        while (it != FWaiting.end() && it->Connection->Guid != Connection->Guid) ++it;
        // Closed for its deadline or pushed out meanwhile.
        if (it == FWaiting.end()) return;
        FWaiting.erase(it);
        if (FWSConnection)
          refuse = true;
        else
          FWSConnection = Connection;
      }
      if (refuse) {
        if (FLogger) FLogger->Trace("Already have connection, disconnecting new connection");
        Connection->Disconnect();
        return;
      }
    }
    try {
      ApplyAuth(*msg);
    } catch (const std::exception& e) {
      if (FLogger) FLogger->Error(std::string("Parsing configuration failed: ") + e.what());
    }
  } else if (type == "mail") {
    if (!kept) return;
    StartMailTask(msg->GetString("payload"));
  } else if (type == "response") {
    if (!kept) return;
    CompleteRequest(msg->GetString("id"), msg->GetString("payload"));
  }
}

void TModGateway::ApplyAuth(const TXJsonObject& Msg) {
  std::string title = Msg.GetString("apptitle");
  {
    std::lock_guard lk(FCS);
    FAppName = title;
  }
  const std::pair<const char*, bool TModGateway::*> flags[] = {
      {"appchat", &TModGateway::FAppChat},     {"applab", &TModGateway::FAppLab},
      {"applabadd", &TModGateway::FAppLabAdd}, {"appdoc", &TModGateway::FAppDoc},
      {"appdocadd", &TModGateway::FAppDocAdd}, {"appappts", &TModGateway::FAppAppts},
  };
  for (auto& [name, field] : flags) {
    bool on = Msg.GetString(name) == "Y";
    std::lock_guard lk(FCS);
    this->*field = on;
  }
  int32_t current;
  {
    std::lock_guard lk(FCS);
    current = FVersion;
  }
  if (Msg.Contains("version")) {
    int32_t version = Msg.GetInt("version");
    if (version > current) InstallPackage(version, Msg.GetString("app"));
  }
}

namespace {

std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

void TModGateway::InstallPackage(int32_t Version, const std::string& AppBase64) {
  std::string archive;
  if (!plat::base64_decode(AppBase64, archive)) throw std::runtime_error("The app package is not valid base64");
  const std::string target = without_trailing_slash(FWebRoot);
  if (target.empty()) throw std::runtime_error("Unable to create directory: no web root");
  const std::string parent = std::filesystem::path(target).parent_path().string();
  if (!parent.empty()) plat::force_directories(parent);

  // Build the new web root beside the old one and swap it in whole, so a
  // failed package never leaves a half-written web root behind.
  std::string staging = target + ".staging.XXXXXX";
  if (!::mkdtemp(staging.data()))
    throw std::runtime_error("Unable to create directory " + staging + ": " + std::strerror(errno));
  try {
    ::chmod(staging.c_str(), 0755);
    plat::zip_extract(archive, staging);
    const std::string custom = plat::join_path(FRootPath, "custom.zip");
    if (plat::file_exists(custom)) plat::zip_extract_file(custom, staging);
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) {
      if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        // No atomic exchange on this file system: move the old root aside.
        std::string old = target + ".old.XXXXXX";
        if (!::mkdtemp(old.data())) throw std::runtime_error("Unable to create directory " + old);
        std::string aside = old + "/root";
        if (::rename(target.c_str(), aside.c_str()) != 0 || ::rename(staging.c_str(), target.c_str()) != 0) {
          int err = errno;
          ::rename(aside.c_str(), target.c_str());
          remove_tree(old);
          throw std::runtime_error("Unable to replace " + target + ": " + std::strerror(err));
        }
        remove_tree(old);
      }
    } else if (::rename(staging.c_str(), target.c_str()) != 0) {
      throw std::runtime_error("Unable to create " + target + ": " + std::strerror(errno));
    }
  } catch (...) {
    remove_tree(staging);
    throw;
  }
  // After an exchange the staging name holds the old root.
  remove_tree(staging);
  {
    std::lock_guard lk(FCS);
    FVersion = Version;
  }
  plat::IniFile(plat::join_path(FRootPath, "vytAppGateway.ini")).write_int("app", "version", Version);
}

void TModGateway::StartMailTask(const std::string& Payload) {
  {
    std::lock_guard lk(FMailLock);
    ++FMailTasks;
  }
  // Counts the task as finished however it ends, also when it never runs.
  std::shared_ptr<void> done(nullptr, [this](void*) {
    // Notified under the lock: the destructor may end right after.
    std::lock_guard lk(FMailLock);
    --FMailTasks;
    FMailDone.notify_all();
  });
  bool queued = plat::ThreadPool::shared().submit([this, Payload, done] {
    try {
      SendAccountMail(Payload);
    } catch (const std::exception& e) {
      if (FLogger) FLogger->Error(std::string("Fehler beim Mailversand: ") + e.what());
    }
  });
  if (!queued && FLogger) FLogger->Error("Fehler beim Mailversand: too many mails waiting");
}
