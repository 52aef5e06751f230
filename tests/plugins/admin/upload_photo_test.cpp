// The photo echo through the real dispatcher, the fake Bot API and a fresh game
// database per test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugins/admin/admin.h"
#include "support/bot_harness.h"
#include "support/legacy_markdown.h"
#include "support/pg_fixture.h"

namespace {

// Drives the !uploadPhoto command through a harness bot that has only the admin plugin registered,
// and checks both sides of its gate. An administrator who sends a photo gets it echoed, with the
// file id as caption; other senders, and messages that miss the photo or the exact spelling, get
// silence. SetUp gives each test its own database and bot, and its SQL repeats these two ids as
// literals, so they must change together.
constexpr int64_t kAdminTg = 8001;
constexpr int64_t kPlayerTg = 8002;

class UploadPhotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<testsupport::PgTestDatabase>(testsupport::PgTestOptions{.loadSample = false});
    ASSERT_TRUE(db_->Ok());
    // Rights come from the group row: 4 has is_admin set, 2 does not. Sender 8003 is left out on
    // purpose, to act as the first-time sender.
    db_->Exec(
        "INSERT INTO groups (id, name, is_admin) VALUES (4, 'Администратор', true), (2, 'VIP', false);"
        "INSERT INTO users (tg_id, name, group_id) VALUES (8001, 'Admin', 4), (8002, 'Vip', 2)");
    harness_ = std::make_unique<testsupport::BotHarness>([](tessera::Bot& bot) { plugins::RegisterAdmin(bot); });
  }

  // Declared before harness_: members are destroyed in reverse order, so the bot goes away before
  // its database.
  std::unique_ptr<testsupport::PgTestDatabase> db_;
  std::unique_ptr<testsupport::BotHarness> harness_;
};

TEST_F(UploadPhotoTest, AdministratorGetsTheFirstFileIdBack) {
  const struct {
    std::string fileId, wantCaption;
  } cases[] = {
      {"AgACAgIAAxkBAAIB", "AgACAgIAAxkBAAIB"},
      {"AgAC_x-Y_z", "AgAC\\_x-Y\\_z"},  // escaped, so the Bot API takes it and shows it whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileId);
    // Two sizes are sent; only the first id may come back.
    const auto replies = harness_->SendPhoto("!uploadPhoto", {c.fileId, "LargerSize"}, kAdminTg, "Admin");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].method, "sendPhoto");
    EXPECT_EQ(replies[0].body.value("photo", ""), c.fileId);
    const std::string caption = replies[0].body.value("caption", "");
    EXPECT_EQ(caption, c.wantCaption);
    // Parsing undoes the escapes: "AgAC\_x-Y\_z" must read as "AgAC_x-Y_z" again.
    auto [parsed, err] = testsupport::ParseLegacyMarkdown(caption);
    ASSERT_FALSE(err) << err->Message();
    EXPECT_EQ(parsed.plain, c.fileId);
  }
}

TEST_F(UploadPhotoTest, OthersGetNoReply) {
  const struct {
    std::string name;
    std::string caption;
    bool photo;
    int64_t tg;
  } cases[] = {
      {"player of a group without admin rights", "!uploadPhoto", true, kPlayerTg},
      {"first-time sender", "!uploadPhoto", true, 8003},
      {"administrator without a photo", "!uploadPhoto", false, kAdminTg},
      {"lower-case word", "!uploadphoto", true, kAdminTg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto replies = c.photo ? harness_->SendPhoto(c.caption, {"AgACfile"}, c.tg, "Someone")
                                 : harness_->Send(c.caption, c.tg, "Someone");
    EXPECT_TRUE(replies.empty());
  }
  // The first-time sender got a player row in group 1.
  EXPECT_EQ(db_->QueryValue("SELECT group_id FROM users WHERE tg_id = 8003"), "1");
}

}  // namespace
