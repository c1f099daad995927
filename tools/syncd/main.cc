// tarvo-syncd: the sync service for offices that host their own, and for
// tests. Records in SQLite (--db PATH, the default) or PostgreSQL
// (--postgres URL).
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/files.h"
#include "tools/syncd/connection_pool.h"
#include "tools/syncd/record_store.h"
#include "tools/syncd/sync_service.h"

namespace {

constexpr const char* kUsage =
    "usage: tarvo-syncd [--db PATH | --postgres URL] [--listen ADDR] [--port N]\n"
    "                   [--cert FILE --key FILE] [--idle-timeout SECONDS]\n"
    "                   [--max-connections N]\n"
    "       tarvo-syncd [--db PATH | --postgres URL] --set-workspace NAME\n"
    "                   [--keep-old-key HOURS] < key\n"
    "       tarvo-syncd --db PATH --backup COPY\n"
    "The workspace key is read from the first line of standard input. With\n"
    "--keep-old-key the key it replaces is accepted for that many hours more.\n";

// One line on standard error, stamped with the local time.
void logLine(const std::string& text) {
  std::string line = tarvo::LocalDateTime(std::chrono::system_clock::now()) + " " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

bool isLoopback(const std::string& addr) {
  return addr == "127.0.0.1" || addr == "::1" || addr == "localhost";
}

std::optional<int64_t> positive(const std::string& text) {
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvo;
  std::string db = "tarvo_syncd.db", postgres, listen = "127.0.0.1", cert, key, setWorkspace,
              backup;
  int port = 8790;
  int64_t idleSeconds = 5, maxConnections = 256, keepOldHours = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "tarvo-syncd: " << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    auto count = [&]() -> int64_t {
      auto v = positive(value());
      if (!v) {
        std::cerr << "tarvo-syncd: " << a << " needs a whole number\n";
        std::exit(2);
      }
      return *v;
    };
    if (a == "--db") {
      db = value();
    } else if (a == "--postgres") {
      postgres = value();
    } else if (a == "--listen") {
      listen = value();
    } else if (a == "--port") {
      port = static_cast<int>(count());
    } else if (a == "--cert") {
      cert = value();
    } else if (a == "--key") {
      key = value();
    } else if (a == "--set-workspace") {
      setWorkspace = value();
    } else if (a == "--keep-old-key") {
      keepOldHours = count();
    } else if (a == "--backup") {
      backup = value();
    } else if (a == "--idle-timeout") {
      idleSeconds = std::max<int64_t>(1, count());
    } else if (a == "--max-connections") {
      maxConnections = std::max<int64_t>(1, count());
    } else {
      std::cerr << kUsage;
      return a == "--help" ? 0 : 2;
    }
  }

  // A relative --db names a file in the folder the service was started
  // from; the absolute path is logged so that a service started elsewhere
  // is not mistaken for one with an empty store.
  std::string dbPath = platform::AbsolutePath(db);
  if (!backup.empty()) {
    if (!postgres.empty()) {
      std::cerr << "tarvo-syncd: --backup copies the SQLite store; back up PostgreSQL with "
                   "pg_dump\n";
      return 2;
    }
    Status st = syncd::BackupSqliteStore(dbPath, platform::AbsolutePath(backup));
    if (!st.ok()) {
      std::cerr << "tarvo-syncd: " << st.message() << "\n";
      return 1;
    }
    std::cout << "store " << dbPath << " copied to " << platform::AbsolutePath(backup) << "\n";
    return 0;
  }

  auto store =
      postgres.empty() ? syncd::OpenSqliteStore(dbPath) : syncd::OpenPostgresStore(postgres);
  if (!store.ok()) {
    std::cerr << "tarvo-syncd: " << store.message() << "\n";
    return 1;
  }

  if (!setWorkspace.empty()) {
    std::string line;
    std::getline(std::cin, line);
    std::string k = TrimSpaceCopy(line);
    if (k.empty()) {
      std::cerr << "tarvo-syncd: no key on standard input\n";
      return 2;
    }
    int64_t oldUntil = 0;
    if (keepOldHours > 0) {
      oldUntil = UnixMillis(std::chrono::system_clock::now()) + keepOldHours * 3600 * 1000;
    }
    Status st = (*store)->SetWorkspace(setWorkspace, syncd::HashWorkspaceKey(k), oldUntil);
    if (!st.ok()) {
      std::cerr << "tarvo-syncd: " << st.message() << "\n";
      return 1;
    }
    std::cout << "workspace " << setWorkspace << " set";
    if (oldUntil > 0) {
      std::cout << "; the old key is accepted until "
                << LocalDateTime(
                       std::chrono::system_clock::time_point(std::chrono::milliseconds(oldUntil)));
    }
    std::cout << "\n";
    return 0;
  }

  if ((cert.empty()) != (key.empty())) {
    std::cerr << "tarvo-syncd: --cert and --key go together\n";
    return 2;
  }
  // The workstations refuse to send their key over plain http to anything
  // but loopback, so plain http is only served there.
  if (cert.empty() && !isLoopback(listen)) {
    std::cerr << "tarvo-syncd: plain http is served on loopback only; give --cert and --key\n";
    return 2;
  }
  std::unique_ptr<httplib::Server> server;
  if (!cert.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!tls->is_valid()) {
      std::cerr << "tarvo-syncd: cannot load " << cert << " and " << key << "\n";
      return 1;
    }
    server = std::move(tls);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // No SO_REUSEPORT: a second service on the same port must fail to start
  // rather than take half of the stations.
  // The library may be built with a listen backlog of 5, which drops a
  // burst of connections for a second; the listening socket is kept to widen
  // it once bound.
  socket_t listening = -1;
  server->set_socket_options([&listening](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening = sock;
  });
  server->new_task_queue = [maxConnections] {
    return new syncd::ConnectionPool(static_cast<size_t>(maxConnections));
  };
  server->set_read_timeout(10, 0);
  server->set_write_timeout(10, 0);
  server->set_keep_alive_timeout(static_cast<time_t>(idleSeconds));
  server->set_keep_alive_max_count(100);
  // Request lines carry their own time.
  syncd::InstallSyncService(
      *server, **store, [](const std::string& line) { std::fputs((line + "\n").c_str(), stderr); });

  // Signals are taken by one thread with sigwait; every other thread has
  // them blocked. SIGHUP (a closed terminal, a reload) is logged and the
  // service goes on; SIGINT and SIGTERM stop it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGUSR1);  // sent by main itself when the server ends
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  int bound = port == 0 ? server->bind_to_any_port(listen)
                        : (server->bind_to_port(listen, port) ? port : -1);
  if (bound <= 0) {
    std::cerr << "tarvo-syncd: cannot listen on " << listen << ":" << port
              << " (another service may be using the port)\n";
    return 1;
  }
  if (listening >= 0) (void)::listen(listening, 256);
  if (postgres.empty()) {
    std::string note =
        dbPath == db ? "" : Format(" (--db %q, relative to the starting folder)", db);
    logLine(Format("store: SQLite file %s%s", dbPath, note));
  } else {
    logLine("store: PostgreSQL");
  }
  std::atomic<bool> signalled{false};
  std::thread signalTask([&signals, &server, &signalled] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) continue;
      if (sig == SIGHUP) {
        logLine("SIGHUP: keys and workspaces are read from the store on every request; going on");
        continue;
      }
      if (sig == SIGUSR1) return;
      signalled = true;
      logLine(sig == SIGINT ? "SIGINT: stopping" : "SIGTERM: stopping");
      server->stop();
      return;
    }
  });
  std::printf("listening on %s:%d\n", listen.c_str(), bound);
  std::fflush(stdout);
  server->listen_after_bind();
  if (!signalled) pthread_kill(signalTask.native_handle(), SIGUSR1);
  signalTask.join();
  return 0;
}
