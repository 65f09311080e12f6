#include "persist/history_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "persist/atomic_file.h"
#include "temp_home.h"

namespace tessora {
namespace {

namespace fs = std::filesystem;

// The number sets id, title and time together, so item(2) is one second newer than item(1). The
// half second gives the time a fraction that has to survive the trip through JSON.
HistoryItem item(int n) {
  return {"id-" + std::to_string(n), "文件" + std::to_string(n), "客厅电脑", "/tmp/x", "", 1700000000.5 + n, "send"};
}

class HistoryTest : public ::testing::Test {
 protected:
  fs::path file() { return home.data() / "Tessora" / "history.json"; }
  nlohmann::json onDisk() { return nlohmann::json::parse(readWholeFile(file()).value()); }
  testing::TempHome home;
};

TEST_F(HistoryTest, FirstAddCreatesTheFileInTheDataFolder) {
  HistoryStore h;
  EXPECT_TRUE(h.items().empty());
  EXPECT_EQ(h.url(), file());
  EXPECT_FALSE(fs::exists(file()));
  h.add(item(1));
  auto j = onDisk();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["id"], "id-1");
  for (const char* key : {"id", "title", "peerName", "path", "text", "time", "kind"}) EXPECT_TRUE(j[0].contains(key));
  HistoryStore again;
  EXPECT_EQ(again.items(), h.items());
}

TEST_F(HistoryTest, OriginIsKeptAndOlderFilesReadAsAComputers) {
  HistoryStore h;
  for (auto origin : {HistoryItem::Origin::phone, HistoryItem::Origin::store, HistoryItem::Origin::computer}) {
    auto it = item(int(origin));
    it.origin = origin;
    h.add(it);
  }
  EXPECT_EQ(onDisk()[0]["origin"], "computer");
  EXPECT_EQ(onDisk()[1]["origin"], "store");
  EXPECT_EQ(onDisk()[2]["origin"], "phone");
  EXPECT_EQ(HistoryStore().items(), h.items());
  // Without the key (older files) or with one this version does not know.
  std::ofstream(file()) << R"([{"id":"a","title":"t","peerName":"手机网页","time":5},)"
                        << R"({"id":"b","title":"t","peerName":"p","time":6,"origin":"tablet"}])";
  HistoryStore old;
  ASSERT_EQ(old.items().size(), 2u);
  EXPECT_EQ(old.items()[0].origin, HistoryItem::Origin::computer);
  EXPECT_EQ(old.items()[1].origin, HistoryItem::Origin::computer);
}

TEST_F(HistoryTest, OptionalKeysDefaultAndMissingTimeSpoilsTheFile) {
  fs::create_directories(file().parent_path());
  // The unnamed stream closes at the end of the statement, so the text is on disk before a store
  // reads it.
  std::ofstream(file()) << R"([{"id":"a","title":"t","peerName":"p","time":5}])";
  HistoryStore h;
  ASSERT_EQ(h.items().size(), 1u);
  // An absent path or text loads as empty, and an absent kind loads as "recv".
  EXPECT_EQ(h.items()[0], (HistoryItem{"a", "t", "p", "", "", 5, "recv"}));

  // The first record is valid, yet the list comes back empty: one bad record discards the whole
  // file.
  std::ofstream(file()) << R"([{"id":"a","title":"t","peerName":"p","time":5},{"id":"b","title":"t","peerName":"p"}])";
  EXPECT_TRUE(HistoryStore().items().empty());
  for (const char* bad : {"", "{", "{}", "[1]", R"([{"id":1,"title":"t","peerName":"p","time":5}])"}) {
    std::ofstream(file()) << bad;
    EXPECT_TRUE(HistoryStore().items().empty()) << bad;
  }
  // A damaged file is left alone until the next add replaces it.
  HistoryStore repaired;
  EXPECT_EQ(readWholeFile(file()).value(), R"([{"id":1,"title":"t","peerName":"p","time":5}])");
  repaired.add(item(3));
  EXPECT_EQ(onDisk().size(), 1u);
}

TEST_F(HistoryTest, KeepsTheNewestEighty) {
  HistoryStore h;
  for (int i = 1; i <= 81; ++i) h.add(item(i));
  ASSERT_EQ(h.items().size(), 80u);
  // With 81 adds and room for 80, id-1 drops off the end and id-2 becomes the oldest.
  EXPECT_EQ(h.items().front().id, "id-81");
  EXPECT_EQ(h.items().back().id, "id-2");
  auto j = onDisk();
  EXPECT_EQ(j.size(), 80u);
  EXPECT_EQ(j[0]["id"], "id-81");
}

TEST_F(HistoryTest, HandEditedHundredLoadsWholeAndIsCutOnTheNextAdd) {
  std::vector<HistoryItem> many;
  for (int i = 0; i < 100; ++i) many.push_back(item(i));
  fs::create_directories(file().parent_path());
  std::ofstream(file()) << encodeHistory(many);
  HistoryStore h;
  // Loading does not apply the limit. The next add makes 101 entries and cuts them to 80, in
  // memory and on disk.
  EXPECT_EQ(h.items().size(), 100u);
  h.add(item(500));
  EXPECT_EQ(h.items().size(), 80u);
  EXPECT_EQ(onDisk().size(), 80u);
}

TEST_F(HistoryTest, ClearWritesAnEmptyArray) {
  HistoryStore h;
  h.add(item(1));
  EXPECT_TRUE(h.clear());
  EXPECT_EQ(readWholeFile(file()).value(), "[]");
  EXPECT_TRUE(HistoryStore().items().empty());
}

TEST_F(HistoryTest, ClearThatCannotWriteSaysSo) {
  // The file's place is taken by a folder with something in it: no rename
  // can put the empty list there, root or not.
  auto custom = home.root() / "h2" / "history.json";
  HistoryStore h(custom);
  fs::create_directories(custom / "blocker");
  h.add(item(1));
  EXPECT_FALSE(h.clear());
  EXPECT_TRUE(fs::is_directory(custom / "blocker"));
}

TEST_F(HistoryTest, FailedWriteKeepsTheOldFileAndTheEntryInMemory) {
  auto custom = home.root() / "h" / "history.json";
  HistoryStore h(custom);
  h.add(item(1));
  // A folder in the temporary file's way is not enough; make the folder read-only.
  fs::permissions(custom.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  h.add(item(2));
  // Write permission comes back before the checks, because value() below can throw and would leave
  // the folder locked.
  fs::permissions(custom.parent_path(), fs::perms::owner_all);
  EXPECT_EQ(h.items().size(), 2u);
  if (geteuid() != 0) {  // root writes into a read-only folder anyway
    EXPECT_EQ(nlohmann::json::parse(readWholeFile(custom).value()).size(), 1u);
  }
}

}  // namespace
}  // namespace tessora
