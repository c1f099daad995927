// tarvo-syncd: the sync service for offices that host their own, and for
// tests. Records in SQLite (--db PATH, the default) or PostgreSQL
// (--postgres URL).
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "tools/syncd/record_store.h"
#include "tools/syncd/sync_service.h"

namespace {

// Runs in one of two modes over the same record store, SQLite unless a PostgreSQL URL is given.
// With --set-workspace it reads a key from standard input, stores its hash and exits; otherwise it
// serves HTTP or HTTPS until a signal stops it. The store is opened first because both modes need
// it, and the certificate rules are checked only for serving. Exit code 2 stands for wrong usage
// and 1 for something that failed to open, load, bind or store.
constexpr const char* kUsage =
    "usage: tarvo-syncd [--db PATH | --postgres URL] [--listen ADDR] [--port N]\n"
    "                   [--cert FILE --key FILE]\n"
    "       tarvo-syncd [--db PATH | --postgres URL] --set-workspace NAME < key\n"
    "The workspace key is read from the first line of standard input.\n";

httplib::Server* gServer = nullptr;

void onSignal(int) {
  if (gServer != nullptr) gServer->stop();
}

bool isLoopback(const std::string& addr) {
  return addr == "127.0.0.1" || addr == "::1" || addr == "localhost";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvo;
  std::string db = "tarvo_syncd.db", postgres, listen = "127.0.0.1", cert, key, setWorkspace;
  int port = 8790;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Ends the process itself when the value is missing, so the callers below can use the result
    // without a check.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "tarvo-syncd: " << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--db") {
      db = value();
    } else if (a == "--postgres") {
      postgres = value();
    } else if (a == "--listen") {
      listen = value();
    } else if (a == "--port") {
      port = std::atoi(value().c_str());
    } else if (a == "--cert") {
      cert = value();
    } else if (a == "--key") {
      key = value();
    } else if (a == "--set-workspace") {
      setWorkspace = value();
    } else {
      std::cerr << kUsage;
      return a == "--help" ? 0 : 2;
    }
  }

  auto store = postgres.empty() ? syncd::OpenSqliteStore(db) : syncd::OpenPostgresStore(postgres);
  if (!store.ok()) {
    std::cerr << "tarvo-syncd: " << store.message() << "\n";
    return 1;
  }

  if (!setWorkspace.empty()) {
    std::string line;
    std::getline(std::cin, line);
    // Spaces or a carriage return around the key would otherwise go into the hash, and the key
    // sent by a workstation would not match.
    std::string k = TrimSpaceCopy(line);
    if (k.empty()) {
      std::cerr << "tarvo-syncd: no key on standard input\n";
      return 2;
    }
    Status st = (*store)->SetWorkspace(setWorkspace, syncd::HashWorkspaceKey(k));
    if (!st.ok()) {
      std::cerr << "tarvo-syncd: " << st.message() << "\n";
      return 1;
    }
    std::cout << "workspace " << setWorkspace << " set\n";
    return 0;
  }

  // True when just one of the two was given; both or neither pass.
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
  // Declared after store and so destroyed before it, which matters because the request handlers
  // keep a reference to the store.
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
  // The server takes ownership of the pool. With PostgreSQL, these 32 threads share fewer
  // connections, so some requests may wait for one.
  server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server->set_read_timeout(10, 0);
  server->set_write_timeout(10, 0);
  syncd::InstallSyncService(*server, **store, [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
  });
  // Binding is kept apart from listening so that the real port is known and can be printed first.
  // With port 0 the system picks one; a failed bind gives -1 in either case.
  int bound = port == 0 ? server->bind_to_any_port(listen)
                        : (server->bind_to_port(listen, port) ? port : -1);
  if (bound <= 0) {
    std::cerr << "tarvo-syncd: cannot listen on " << listen << ":" << port << "\n";
    return 1;
  }
  // Set before the handlers are installed, so that a signal arriving right after finds the server.
  gServer = server.get();
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("listening on %s:%d\n", listen.c_str(), bound);
  // Output to a pipe is buffered, and the next call does not return until the server is stopped.
  std::fflush(stdout);
  server->listen_after_bind();
  return 0;
}
