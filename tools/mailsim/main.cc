// tarvo-mailsim: a stand-in Zimbra mail server on a loopback port.
#include <signal.h>

#include <iostream>
#include <string>

#include "base/files.h"
#include "platform/files.h"
#include "tools/mailsim/mail_server.h"

namespace {

// Turns the command line into one MailServerOptions, starts a MailServer from it and reports on
// standard output which port it got. Options are parsed in full before a mailbox is loaded, and
// the server starts only once both have succeeded. The main thread then just waits for a signal,
// while requests are answered by the server object. The help text repeats the switch names that
// ApplyMailFault parses, so the two have to be changed together.
constexpr char kHelp[] = R"(Usage: tarvo-mailsim [options]

A stand-in for the office's Zimbra mail server, for tests and demos: sign-in,
search and message parts over SOAP in its JSON form at /service/soap, and
attachment downloads at /service/home/~/ and /home/~/, on 127.0.0.1.

Options:
  --port N          listen on 127.0.0.1:N (default 0: a free port; the port is
                    printed on the first line of standard output)
  --tls             TLS with a self-signed certificate generated at start
  --cert FILE --key FILE
                    with --tls: the certificate (PEM, may be a chain) and key
                    to serve instead
  --cert-out FILE   write the served certificate (PEM) to FILE
  --mailbox FILE    accounts and messages from a JSON file
  --eml-dir DIR     add every DIR/*.eml file as a message
  --fault NAME      fault switch, repeatable:
                      slow:MS           wait MS ms before every answer
                      oversize          SOAP answers past 8 MiB, downloads past 32 MiB
                      drop              close every connection without an answer
                      html-download     downloads answer 200 with an HTML sign-in page
                      non-json          SOAP answers an HTML error page
                      no-body           SOAP answers without a Body
                      empty-token       sign-in answers an empty token
                      no-auth-response  sign-in answers without AuthResponse
                      fault-code-only   faults carry only a code, no reason text
                      http:STATUS       SOAP answers STATUS with an empty Body
                      bare-names        sign-in accepts names without the domain
                      refuse-cookie-mode  downloads asking auth=co answer 401
  --help            this text

Mailbox file: {"accounts": [{"name", "password"}], "messages": [{"id",
"subject", "fromName", "fromAddress", "dateMs", "unread", "text",
"attachments": [{"fileName", "file" or "base64", "contentType",
"disposition"}], "forwarded": [...]}]}; "file" is relative to the mailbox
file's folder. Log lines go to standard error; passwords and tokens are never
logged.
)";

// Returns the exit status instead of exiting, so that main can write "return usage(...)". Status 2
// stands for bad options or mailbox input, 1 for a failure from the server's start onwards.
int usage(const std::string& message) {
  std::cerr << "tarvo-mailsim: " << message << "\n(see --help)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvo;
  using namespace tarvo::mailsim;
  MailServerOptions opts;
  // Held until the loop is over, so the order of options on the command line does not affect how
  // the mailbox is put together.
  std::string mailboxPath, emlDir, certOut;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Captures i by reference: taking a value also moves the loop past it, so it is not read as an
    // option next. On false, dest and i are unchanged.
    auto next = [&](std::string& dest) {
      if (i + 1 >= argc) return false;
      dest = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return 0;
    } else if (a == "--port") {
      // The tests run left to right and keep std::stoi from throwing: "" and "12a" stop before it,
      // and five digits fit an int. "70000" gets through to the range check and is refused there.
      if (!next(v) || v.empty() || v.size() > 5 ||
          v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) > 65535) {
        return usage("--port needs 0 to 65535");
      }
      opts.port = std::stoi(v);
    } else if (a == "--tls") {
      opts.tls = true;
    } else if (a == "--cert") {
      if (!next(opts.certFile)) return usage("--cert needs a file");
    } else if (a == "--key") {
      if (!next(opts.keyFile)) return usage("--key needs a file");
    } else if (a == "--cert-out") {
      if (!next(certOut)) return usage("--cert-out needs a file");
    } else if (a == "--mailbox") {
      if (!next(mailboxPath)) return usage("--mailbox needs a file");
    } else if (a == "--eml-dir") {
      if (!next(emlDir)) return usage("--eml-dir needs a folder");
    } else if (a == "--fault") {
      if (!next(v)) return usage("--fault needs a name");
      // Every --fault passes the same opts.faults, which lets switches be combined.
      if (Status st = ApplyMailFault(v, &opts.faults); !st.ok()) return usage(st.message());
    } else {
      return usage("unknown option " + a);
    }
  }
  if (!mailboxPath.empty()) {
    auto box = LoadMailboxJson(mailboxPath);
    if (!box.ok()) return usage(box.message());
    // Replaces the whole mailbox, so this has to come before the .eml messages are appended, or
    // they would be lost.
    opts.mailbox = std::move(*box);
  }
  if (!emlDir.empty()) {
    auto msgs = LoadEmlFolder(emlDir);
    if (!msgs.ok()) return usage(msgs.message());
    // A folder brings messages but no accounts; with --eml-dir alone, opts.mailbox.accounts stays
    // empty.
    for (auto& m : *msgs) opts.mailbox.messages.push_back(std::move(m));
  }
  // Writing to a connection the client has closed raises SIGPIPE, which by default ends the
  // process; ignored, the write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);
  // opts is moved from here, so the port and certificate are asked of the server below. With port
  // 0 only the server knows the real number.
  auto server = MailServer::Start(std::move(opts));
  if (!server.ok()) {
    std::cerr << "tarvo-mailsim: " << server.message() << "\n";
    return 1;
  }
  // Done before the port line is printed, so a script that waits for that line finds the
  // certificate file already in place.
  if (!certOut.empty()) {
    if (Status st = platform::ReplaceFileAtomic(certOut, (*server)->certificatePem()); !st.ok()) {
      std::cerr << "tarvo-mailsim: " << st.message() << "\n";
      return 1;
    }
  }
  // std::endl flushes; with output going to a pipe, the line could otherwise sit in the buffer
  // while main waits below.
  std::cout << "tarvo-mailsim listening on 127.0.0.1:" << (*server)->port() << std::endl;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->Stop();
  return 0;
}
