// The mail session: the signed-in mailbox client, the query of its searches,
// the messages last listed and the attachments whose last pull failed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "mail/zimbra_client.h"

namespace tarvo {

// An attachment by message id and part.
using AttachmentKey = std::pair<std::string, std::string>;

// How the listed attachments are marked for the console: the load names of
// the workbooks in the queue, and how many meters of a file the audit trail
// counts as updated.
struct AttachmentMarks {
  std::set<std::string> loaded;
  std::function<int(const std::string& fileName)> updatedCount;
};

// Safe for concurrent use; its lock is taken after the state's and held
// only to copy or replace its fields, never across mail traffic or a call
// out.
class MailSession {
 public:
  // The query a search uses when its request names none.
  void SetQuery(std::string query) EXCLUDES(mu_);
  std::string Query() EXCLUDES(mu_);

  // The client signed in, none when signed out or signed in without a
  // session token.
  std::shared_ptr<ZimbraClient> SignedInClient() EXCLUDES(mu_);
  // Signed in as client, whose search under query found msgs.
  void SignedIn(std::shared_ptr<ZimbraClient> client, std::string query,
                std::vector<ZimbraMessage> msgs) EXCLUDES(mu_);
  // A search under query found msgs.
  void Listed(std::string query, std::vector<ZimbraMessage> msgs) EXCLUDES(mu_);
  // Forgets the client and the listing; the query and the failed pulls stay.
  void SignOut() EXCLUDES(mu_);
  // A failed attachment keeps its reason, and so stays out of "all new",
  // until a later pull of it works.
  void Pulled(const std::map<AttachmentKey, std::string>& failed,
              const std::set<AttachmentKey>& succeeded) EXCLUDES(mu_);

  // The listing, each attachment with its load name (see AssignLoadNames),
  // marked as loaded, with its file's updated count and the error of its
  // last failed pull; nullopt before the first listing or after sign-out.
  std::optional<std::vector<ZimbraMessage>> Messages(const AttachmentMarks& marks) EXCLUDES(mu_);
  // The snapshot's "zimbra" member; signed out it shows configuredURL.
  Json ToJson(const AttachmentMarks& marks, const std::string& configuredURL) EXCLUDES(mu_);

 private:
  Mutex mu_;  // guards the fields below
  std::string query_ GUARDED_BY(mu_);
  std::shared_ptr<ZimbraClient> client_ GUARDED_BY(mu_);
  std::optional<std::vector<ZimbraMessage>> msgs_ GUARDED_BY(mu_);
  std::map<AttachmentKey, std::string> failed_ GUARDED_BY(mu_);
};

}  // namespace tarvo
