// The mail session's listing marks and failed pulls, without a mail server.
#include "app/mail_session.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

ZimbraMessage message(const std::string& id, const std::vector<std::string>& files) {
  ZimbraMessage m;
  m.ID = id;
  for (size_t i = 0; i < files.size(); ++i) {
    ZimbraAttachment a;
    a.MsgID = id;
    a.Part = std::to_string(i + 2);
    a.FileName = files[i];
    m.Attachments.push_back(a);
  }
  return m;
}

TEST(MailSessionTest, MarksAndFailedPullsFollowTheSession) {
  MailSession mail;
  AttachmentMarks none;
  EXPECT_FALSE(mail.Messages(none).has_value());
  EXPECT_EQ(mail.SignedInClient(), nullptr);

  mail.Listed("q", {message("302", {"a.xlsx", "b.xlsx"}), message("301", {"a.xlsx"})});
  AttachmentMarks marks;
  marks.loaded = {"a.xlsx"};
  marks.updatedCount = [](const std::string& file) { return file == "b.xlsx" ? 4 : 0; };
  mail.Pulled({{{"302", "3"}, "b.xlsx: not a workbook"}}, {});

  struct Want {
    std::string loadName;
    bool loaded;
    int updated;
    std::string error;
  };
  auto check = [&](const std::vector<Want>& want) {
    auto msgs = mail.Messages(marks);
    ASSERT_TRUE(msgs.has_value());
    std::vector<ZimbraAttachment> got;
    for (const auto& m : *msgs) got.insert(got.end(), m.Attachments.begin(), m.Attachments.end());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].LoadName, want[i].loadName);
      EXPECT_EQ(got[i].Loaded, want[i].loaded);
      EXPECT_EQ(got[i].UpdatedCount, want[i].updated);
      EXPECT_EQ(got[i].Error, want[i].error);
    }
  };
  // The earlier message keeps the plain name of the file both carry.
  check({{"a [302-2].xlsx", false, 0, ""},
         {"b.xlsx", false, 4, "b.xlsx: not a workbook"},
         {"a.xlsx", true, 0, ""}});

  // A failure outlives a sign-out and a new listing; a pull that works ends it.
  mail.SignOut();
  EXPECT_FALSE(mail.Messages(marks).has_value());
  EXPECT_EQ(mail.Query(), "q");
  mail.Listed("q2", {message("302", {"a.xlsx", "b.xlsx"}), message("301", {"a.xlsx"})});
  check({{"a [302-2].xlsx", false, 0, ""},
         {"b.xlsx", false, 4, "b.xlsx: not a workbook"},
         {"a.xlsx", true, 0, ""}});
  mail.Pulled({}, {{"302", "3"}});
  check({{"a [302-2].xlsx", false, 0, ""}, {"b.xlsx", false, 4, ""}, {"a.xlsx", true, 0, ""}});

  Json j = mail.ToJson(marks, "https://mail.example");
  EXPECT_EQ(j["connected"], false);
  EXPECT_EQ(j["url"], "https://mail.example");
  EXPECT_EQ(j["query"], "q2");
  EXPECT_EQ(j["username"], "");
  EXPECT_EQ(j["messages"].size(), 2u);
}

}  // namespace
}  // namespace tarvo
