#include "core/language.h"

#include <gtest/gtest.h>

#include <map>

#include "persist/settings_store.h"
#include "temp_home.h"

namespace tessora {
namespace {

// Each test speaks the language it sets; the library's default is Chinese.
class LanguageTest : public ::testing::Test {
 protected:
  ~LanguageTest() override { setLanguage(Language::zh); }
};

TEST_F(LanguageTest, TheLocaleRule) {
  struct Case {
    std::map<std::string, std::string> env;
    Language want;
  };
  const Case cases[] = {
      {{}, Language::zh},
      {{{"LANG", "en_US.UTF-8"}}, Language::en},
      {{{"LANG", "zh_CN.UTF-8"}}, Language::zh},
      {{{"LANG", "zh_TW.Big5"}}, Language::zh},
      {{{"LANG", "C"}}, Language::zh},
      {{{"LANG", "C.UTF-8"}}, Language::zh},
      {{{"LANG", "POSIX"}}, Language::zh},
      {{{"LANG", "de_DE@euro"}}, Language::en},
      {{{"LANG", "fr"}}, Language::en},
      // The first one set and not empty decides, in this order.
      {{{"LANGUAGE", "en_GB:zh_CN"}, {"LANG", "zh_CN.UTF-8"}}, Language::en},
      {{{"LANGUAGE", "zh_CN:en"}, {"LANG", "en_US.UTF-8"}}, Language::zh},
      {{{"LANGUAGE", ":en_GB"}, {"LANG", "zh_CN.UTF-8"}}, Language::en},
      {{{"LANGUAGE", ""}, {"LC_ALL", "en_US.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, Language::en},
      {{{"LC_ALL", "C"}, {"LC_MESSAGES", "en_US.UTF-8"}}, Language::zh},
      {{{"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, Language::en},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "en_US.UTF-8"}}, Language::en},
  };
  for (auto& c : cases) {
    auto lookup = [&c](const char* key) -> const char* {
      auto it = c.env.find(key);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::string shown;
    for (auto& [k, v] : c.env) shown += k + "=" + v + " ";
    EXPECT_EQ(systemLanguage(lookup), c.want) << shown;
  }
}

TEST_F(LanguageTest, TheSettingOverridesTheLocale) {
  EXPECT_EQ(chooseLanguage(LanguageChoice::system, Language::en), Language::en);
  EXPECT_EQ(chooseLanguage(LanguageChoice::system, Language::zh), Language::zh);
  EXPECT_EQ(chooseLanguage(LanguageChoice::zh, Language::en), Language::zh);
  EXPECT_EQ(chooseLanguage(LanguageChoice::en, Language::zh), Language::en);
  EXPECT_EQ(parseLanguageChoice("en"), LanguageChoice::en);
  EXPECT_EQ(parseLanguageChoice("zh"), LanguageChoice::zh);
  for (auto other : {"", "system", "EN", "fr", "中文"}) EXPECT_EQ(parseLanguageChoice(other), LanguageChoice::system) << other;
}

TEST_F(LanguageTest, TheSettingIsKept) {
  testing::TempHome home;
  auto open = [&] {
    auto domain = SettingsDomain::open(SettingsDomain::standardName);
    return std::make_unique<SettingsStore>(domain, CredentialStore::fileStore(SettingsDomain::standardName, home.config() / "tessora"),
                                           std::make_unique<LaunchAtLogin>(home.root() / "autostart"));
  };
  EXPECT_EQ(open()->language(), LanguageChoice::system);
  open()->setLanguage(LanguageChoice::en);
  EXPECT_EQ(open()->language(), LanguageChoice::en);
  EXPECT_EQ(SettingsDomain::open(SettingsDomain::standardName)->string("language"), "en");
  SettingsDomain::open(SettingsDomain::standardName)->setString("language", "tlh");
  EXPECT_EQ(open()->language(), LanguageChoice::system);
}

TEST_F(LanguageTest, ChineseIsTessorasOwnToTheByte) {
  const char* text = "发送失败：{0}";
  EXPECT_EQ(tr(text), text);  // the very text, never the catalogue's
  EXPECT_EQ(tr("发送失败：{0}", "口令不对"), "发送失败：口令不对");
  EXPECT_EQ(trn("{0} 个文件", "{0} 个文件", 1), "1 个文件");
  EXPECT_EQ(display("口令不对"), "口令不对");
  EXPECT_EQ(display("对方无法保存：写文件失败"), "对方无法保存：写文件失败");
}

TEST_F(LanguageTest, PlaceholdersNotConcatenation) {
  EXPECT_EQ(formatText("{1} before {0}", {"a", "b"}), "b before a");
  EXPECT_EQ(formatText("{0}{0}", {"x"}), "xx");
  EXPECT_EQ(formatText("{2} and {x} and {", {"a"}), "{2} and {x} and {");
  // An argument is never read as a pattern itself.
  EXPECT_EQ(formatText("<{0}>", {"{0}"}), "<{0}>");
  setLanguage(Language::en);
  EXPECT_EQ(tr("开始接收 {0} 发来的 {1}（{2}）\n", "Ann", "a.txt", "1.0 KB"), "Receiving a.txt from Ann (1.0 KB)\n");
}

TEST_F(LanguageTest, EnglishPluralForms) {
  setLanguage(Language::en);
  EXPECT_EQ(trn("{0} 个文件", "{0} 个文件", 1), "1 file");
  EXPECT_EQ(trn("{0} 个文件", "{0} 个文件", 3), "3 files");
  EXPECT_EQ(trn("{0} 个文件", "{0} 个文件", 0), "0 files");
  EXPECT_EQ(trn("待发队列里有 {0} 项，开始重发\n", "待发队列里有 {0} 项，开始重发\n", 1), "1 item in the send queue, sending it again\n");
  // A counted text of Tessora's own from elsewhere takes its form from its number.
  EXPECT_EQ(display("1 个文件"), "1 file");
  EXPECT_EQ(display("12 个文件"), "12 files");
  EXPECT_EQ(display("发现 1 台设备"), "1 device found");
}

TEST_F(LanguageTest, OwnTextsFromElsewhereInEnglish) {
  setLanguage(Language::en);
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // A peer's refusal, as it arrives on the wire.
      {"口令不对", "Wrong PIN"},
      {"用户拒绝", "Refused by the user"},
      {"对方磁盘空间不足：需要 2.0 GB，只剩 1.0 GB", "Not enough disk space at the receiver: 2.0 GB needed, only 1.0 GB left"},
      // Parts are shown the same way, to any depth.
      {"对方无法保存：写文件失败：/tmp/a", "The receiver cannot save it: Writing the file failed: /tmp/a"},
      {"对方写入磁盘失败，已收的部分已保留", "At the receiver: Writing to disk failed; what was received is kept"},
      {"1.5 MB/s · 还剩 5 分 3 秒", "1.5 MB/s · 5 min 3 s left"},
      {"对方正忙，请稍后再发，会自动再发", "The receiver is busy; send again later; it will be sent again by itself"},
      // A refusal nobody knows is shown as it came.
      {"我们今天不收文件", "我们今天不收文件"},
      {"Closed for the day", "Closed for the day"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(display(c.in), c.want) << c.in;
}

TEST_F(LanguageTest, NamesAndWordsOfOthersAreShownAsTheyCame) {
  setLanguage(Language::en);
  // A file or a computer named like one of our texts keeps its name.
  EXPECT_EQ(displayTitle("发送失败"), "发送失败");
  EXPECT_EQ(displayTitle("已完成"), "已完成");
  EXPECT_EQ(displayPeer("已完成"), "已完成");
  EXPECT_EQ(displayPeer("口令不对"), "口令不对");
  // Tessora's own titles and names are ours to translate.
  EXPECT_EQ(displayTitle("3 个文件"), "3 files");
  EXPECT_EQ(displayTitle("1 个文件"), "1 file");
  EXPECT_NE(displayTitle("文件"), "文件");
  EXPECT_NE(displayPeer("手机网页"), "手机网页");
  EXPECT_NE(displayPeer("门店码"), "门店码");
  // Someone's sentence is translated only where it is exactly one of ours.
  EXPECT_EQ(displayExact("明天 已完成 还是 失败"), "明天 已完成 还是 失败");
  EXPECT_EQ(displayExact("口令不对"), "Wrong PIN");
}

TEST_F(LanguageTest, ATextMadeToFitAPatternManyWaysEnds) {
  setLanguage(Language::en);
  // Every middle literal of a long pattern, many times over, and the wrong
  // end: tried every way, this costs the cube of the repeats.
  auto crafted = [](int k) {
    std::string text = "收到 ";
    for (int i = 0; i < k; ++i) text += " 的发送请求：";
    for (int i = 0; i < k; ++i) text += " 个文件，";
    for (int i = 0; i < k; ++i) text += "（请求 ";
    return text + "x";
  };
  for (int k : {100, 1500}) EXPECT_EQ(display(crafted(k)), crafted(k)) << k;
  // The same with the right end still ends, and is shown as it came or
  // translated, never cut.
  auto ended = crafted(150) + "）\n";
  EXPECT_FALSE(display(ended).empty());
}

}  // namespace
}  // namespace tessora
