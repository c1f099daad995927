// The mail session's client, listing and failed pulls.
#include "app/mail_session.h"

namespace tarvo {

void MailSession::SetQuery(std::string query) {
  MutexLock lock(mu_);
  query_ = std::move(query);
}

std::string MailSession::Query() {
  MutexLock lock(mu_);
  return query_;
}

// A client without a token counts as signed out. The caller shares ownership, so a download under
// way keeps its client even if SignOut drops it meanwhile.
std::shared_ptr<ZimbraClient> MailSession::SignedInClient() {
  MutexLock lock(mu_);
  if (!client_ || client_->AuthToken.empty()) return nullptr;
  return client_;
}

// Client, query and listing change under one lock, so no reader sees a new client with an old
// listing.
void MailSession::SignedIn(std::shared_ptr<ZimbraClient> client, std::string query,
                           std::vector<ZimbraMessage> msgs) {
  MutexLock lock(mu_);
  client_ = std::move(client);
  query_ = std::move(query);
  msgs_ = std::move(msgs);
}

void MailSession::Listed(std::string query, std::vector<ZimbraMessage> msgs) {
  MutexLock lock(mu_);
  query_ = std::move(query);
  msgs_ = std::move(msgs);
}

// query_ and failed_ stay, so failed attachments are still marked after the next sign-in.
void MailSession::SignOut() {
  MutexLock lock(mu_);
  client_.reset();
  msgs_.reset();
}

void MailSession::Pulled(const std::map<AttachmentKey, std::string>& failed,
                         const std::set<AttachmentKey>& succeeded) {
  MutexLock lock(mu_);
  for (const auto& [key, why] : failed) failed_[key] = why;
  // Erasing comes last: a key in both sets, as when one attachment is asked for twice, ends up not
  // failed.
  for (const auto& key : succeeded) failed_.erase(key);
}

namespace {

void markAttachments(std::vector<ZimbraMessage>* msgs,
                     const std::map<AttachmentKey, std::string>& failed,
                     const AttachmentMarks& marks) {
  // Load names must be set first, since the loaded and updated marks are looked up by them; errors
  // go by message and part.
  AssignLoadNames(msgs);
  for (auto& m : *msgs) {
    for (auto& a : m.Attachments) {
      a.Loaded = marks.loaded.count(a.LoadName) > 0;
      a.UpdatedCount = marks.updatedCount ? marks.updatedCount(a.LoadName) : 0;
      auto it = failed.find({a.MsgID, a.Part});
      a.Error = it != failed.end() ? it->second : std::string();
    }
  }
}

}  // namespace

// Returns nullopt when there is no listing. The marking works on copies after mu_ is released, so
// the caller's updatedCount never runs under this lock.
std::optional<std::vector<ZimbraMessage>> MailSession::Messages(const AttachmentMarks& marks) {
  std::optional<std::vector<ZimbraMessage>> msgs;
  std::map<AttachmentKey, std::string> failed;
  {
    MutexLock lock(mu_);
    msgs = msgs_;
    failed = failed_;
  }
  if (msgs) markAttachments(&*msgs, failed, marks);
  return msgs;
}

Json MailSession::ToJson(const AttachmentMarks& marks, const std::string& configuredURL) {
  std::optional<std::vector<ZimbraMessage>> msgs;
  std::map<AttachmentKey, std::string> failed;
  std::shared_ptr<ZimbraClient> client;
  std::string query;
  {
    // All four are copied under one lock, so the reply describes a single moment.
    MutexLock lock(mu_);
    msgs = msgs_;
    failed = failed_;
    client = client_;
    query = query_;
  }
  Json j = Json::object();
  j["connected"] = client != nullptr && !client->AuthToken.empty();
  if (msgs) {
    markAttachments(&*msgs, failed, marks);
    Json list = Json::array();
    for (const ZimbraMessage& m : *msgs) list.push_back(ZimbraMessageToJson(m));
    j["messages"] = std::move(list);
  } else {
    j["messages"] = nullptr;
  }
  j["query"] = query;
  // After a sign-out the configured server is shown instead.
  j["url"] = client ? client->BaseURL : configuredURL;
  j["username"] = client ? client->Username : std::string();
  return j;
}

}  // namespace tarvo
