// The local journal of sent marks: what it keeps survives a reopen (each id
// with its owner), ids leave it once removed and the file is emptied, the
// file is private, its bound holds, and a torn last line is neither read nor
// run on by the next append.
#include "tessera/durability/sent_marks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tessera::send {
namespace {

class SentMarkJournalTest : public ::testing::Test {
 protected:
  SentMarkJournalTest() {
    dir_ = std::filesystem::temp_directory_path() / ("sent-marks-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / kSentMarkJournalFile).string();
  }
  ~SentMarkJournalTest() override { std::filesystem::remove_all(dir_); }
  std::unique_ptr<SentMarkJournal> Open(size_t limit = kSentMarkJournalMax) {
    auto [journal, err] = SentMarkJournal::Open(path_, limit);
    EXPECT_FALSE(err) << err->Message();
    return std::move(journal);
  }
  std::string File() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(SentMarkJournalTest, KeepsIdsAcrossAReopenUntilRemoved) {
  {
    auto j = Open();
    ASSERT_FALSE(j->Append({3, 1, 3}, "host:/srv/a").err);  // the repeat is written once
    ASSERT_FALSE(j->Append({7}, "odd\nname\\x").err);       // an owner that would break a line
    ASSERT_FALSE(j->Append({1}, "host:/srv/a").err);
    EXPECT_EQ(j->Size(), 3u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto j = Open();
  const auto pending = j->Pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending.at("host:/srv/a"), (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(pending.at("odd\nname\\x"), (std::vector<int64_t>{7}));

  ASSERT_FALSE(j->Remove({3, 99}));
  ASSERT_FALSE(j->Append({4}, "host:/srv/a").err);  // appends go to the rewritten file
  EXPECT_EQ(Open()->Pending().at("host:/srv/a"), (std::vector<int64_t>{1, 4}));
  ASSERT_FALSE(j->Remove({1, 4, 7}));
  EXPECT_EQ(j->Size(), 0u);
  EXPECT_EQ(File(), "");
  EXPECT_TRUE(Open()->Pending().empty());
}

TEST_F(SentMarkJournalTest, BoundLeavesOutWhatDoesNotFit) {
  auto j = Open(3);
  auto [over, err] = j->Append({1, 2, 3, 4, 5}, "me");
  ASSERT_FALSE(err);
  EXPECT_EQ(over, 2u);
  EXPECT_EQ(j->Append({6}, "me").value, 1u);
  EXPECT_EQ(Open(3)->Pending().at("me"), (std::vector<int64_t>{1, 2, 3}));
  // Room again once the store took some.
  ASSERT_FALSE(j->Remove({2}));
  EXPECT_EQ(j->Append({6}, "me").value, 0u);
  EXPECT_EQ(Open(3)->Pending().at("me"), (std::vector<int64_t>{1, 3, 6}));
}

TEST_F(SentMarkJournalTest, TornOrBrokenLinesAreIgnoredAndNotRunOn) {
  {
    std::ofstream out(path_, std::ios::binary);
    out << "5 me\nnot-an-id me\n-2 me\n6 me\n12";  // the last line torn by a crash
  }
  auto j = Open();
  EXPECT_EQ(j->Pending().at("me"), (std::vector<int64_t>{5, 6}));
  ASSERT_FALSE(j->Append({8}, "me").err);
  EXPECT_EQ(File(), "5 me\n6 me\n8 me\n");
}

}  // namespace
}  // namespace tessera::send
