#include "app/trail_notice.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TrailFileDamage damage(const std::string& file, int damaged, int kept) {
  TrailFileDamage d;
  d.path = "/data/" + file;
  d.damaged = damaged;
  d.kept = kept;
  for (int i = 0; i < damaged; ++i) d.lines.push_back(static_cast<size_t>(10 + i));
  return d;
}

// Damage in a file that decides done meters asks for one acknowledgement,
// kept records included (a cut may have lost what came after them); damage
// in the run history does not.
TEST(TrailLoadNoticeTest, KeyingStartsAcknowledgeDamageOnce) {
  struct Case {
    const char* name;
    std::vector<TrailFileDamage> damage;
    bool asks;
  } cases[] = {
      {"clean", {}, false},
      {"kept in the audit log", {damage(kAuditLogFileName, 2, 2)}, true},
      {"skipped in the remote cache", {damage(kRemoteCacheFileName, 1, 0)}, true},
      {"runs file only", {damage(kRunsFileName, 3, 0)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrailLoadNotice notice(c.damage, Status::OK());
    EXPECT_EQ(notice.NeedsAcknowledgement(), c.asks);
    EXPECT_EQ(!notice.CheckKeyingStart(false).ok(), c.asks);
    EXPECT_TRUE(notice.CheckKeyingStart(true).ok());
    EXPECT_TRUE(notice.CheckKeyingStart(false).ok());  // once is enough
    EXPECT_FALSE(notice.NeedsAcknowledgement());
  }
  TrailLoadNotice notice({damage(kAuditLogFileName, 2, 1), damage(kRunsFileName, 1, 0)},
                         Status::OK());
  EXPECT_EQ(notice.CheckKeyingStart(false).message(),
            "The audit trail's load found 2 damaged record(s) (/data/qr417k_audit_log.csv: at line "
            "10, 11, 1 skipped); records after the damage may be missing and a meter they "
            "recorded may show as pending. Check those meters on the host, then start again and "
            "confirm");
  Json j = notice.ToJson();
  EXPECT_EQ(j["damaged"], 2);
  EXPECT_EQ(j["skipped"], 2);
  EXPECT_EQ(j["files"].size(), 2u);
}

}  // namespace
}  // namespace tarvo
