// The tray's texts: both tables, the status lines, the language rule and the balloon cut.
#include <gtest/gtest.h>

#include <map>

#include "desktop/shell.h"
#include "desktop/tray.h"

namespace krv {
namespace {

TEST(trayTextTest, StatusLines) {
  struct row {
    bool ru;
    coreStatus s;
    const char* want;
  };
  for (auto r : std::vector<row>{
           {false, {3, remoteState::offline}, "Cameras: 3 · Remote viewing: no connection"},
           {false, {0, remoteState::none}, "Cameras: 0 · Remote viewing: not connected"},
           {false, {12, remoteState::on}, "Cameras: 12 · Remote viewing: on"},
           {true, {3, remoteState::offline}, "Камеры: 3 · Удалённый просмотр: нет связи"},
           {true, {1, remoteState::on}, "Камеры: 1 · Удалённый просмотр: включён"},
           {true, {0, remoteState::none}, "Камеры: 0 · Удалённый просмотр: не подключён"},
       })
    EXPECT_EQ(statusLine(trayTextFor(r.ru), r.s), r.want);
  EXPECT_EQ(updateTitle(trayTextEnglish(), "1.4.0"), "Update to 1.4.0");
  EXPECT_EQ(updateTitle(trayTextRussian(), "1.4.0-rc.1"), "Обновить до 1.4.0-rc.1");
  // The middle dot is U+00B7 with one space on each side.
  EXPECT_NE(std::string(trayTextEnglish().statusFmt).find(" \xC2\xB7 "), std::string::npos);
}

TEST(trayTextTest, AgentLineFirstRuleThatApplies) {
  struct row {
    const char* name;
    agentStatus s;
    const char* en;
    const char* ru;
  };
  agentStatus down;
  agentStatus owner{.Running = true, .IsOwner = true, .OwnerPinned = true, .OwnerName = "ivan_p",
                    .Core = {2, remoteState::on}};
  agentStatus unpinned{.Running = true};
  agentStatus unknown{.Running = true, .OwnerPinned = true, .OwnerName = "1000", .OwnerUnknown = true};
  agentStatus other{.Running = true, .OwnerPinned = true, .OwnerName = "ivan_p"};
  // A "%s" in an owner's name is inserted as it stands.
  agentStatus odd{.Running = true, .OwnerPinned = true, .OwnerName = "%s%d"};
  for (auto r : std::vector<row>{
           {"down", down, "Korvane service is not responding", "Служба Korvane не отвечает"},
           {"owner", owner, "Cameras: 2 · Remote viewing: on", "Камеры: 2 · Удалённый просмотр: включён"},
           {"no owner", unpinned, "Korvane is running", "Korvane работает"},
           {"unknown", unknown, "Korvane is running, owner: unknown account 1000",
            "Korvane работает, владелец — неизвестная учётка 1000"},
           {"other", other, "Korvane is running, owner: ivan_p", "Korvane работает, владелец — ivan_p"},
           {"odd name", odd, "Korvane is running, owner: %s%d", "Korvane работает, владелец — %s%d"},
       }) {
    EXPECT_EQ(agentLine(r.s, trayTextEnglish()), r.en) << r.name;
    EXPECT_EQ(agentLine(r.s, trayTextRussian()), r.ru) << r.name;
  }
}

TEST(trayTextTest, SystemRussian) {
  using env = std::map<std::string, std::string>;
  struct row {
    env e;
    bool want;
  };
  for (auto r : std::vector<row>{
           {{{"LANG", "ru_RU.UTF-8"}}, true},
           {{{"LANG", "ru_UA.UTF-8"}}, true},
           {{{"LANG", "uk_UA.UTF-8"}}, false},
           {{{"LANG", "en_US.UTF-8"}}, false},
           {{}, false},
           {{{"LANGUAGE", "ru:en"}, {"LANG", "en_US.UTF-8"}}, true},
           {{{"LANGUAGE", "en:ru"}, {"LANG", "ru_RU.UTF-8"}}, false},
           {{{"LC_ALL", "ru_RU"}, {"LANG", "en_US"}}, true},
           {{{"LC_MESSAGES", "en_GB"}, {"LANG", "ru_RU"}}, false},
           {{{"LANGUAGE", ""}, {"LANG", "RU"}}, true},
           {{{"LANG", "rus"}}, false},
           {{{"LANG", "ru@latin"}}, true},
       }) {
    bool got = systemRussianOf([&](const char* n) -> const char* {
      auto it = r.e.find(n);
      return it == r.e.end() ? nullptr : it->second.c_str();
    });
    std::string desc;
    for (auto& [k, v] : r.e) desc += k + "=" + v + " ";
    EXPECT_EQ(got, r.want) << desc;
  }
}

TEST(trayTextTest, CutAtUTF16Units) {
  EXPECT_EQ(cutUTF16("abc", 2), "ab");
  EXPECT_EQ(cutUTF16("абв", 2), "аб");                // two-byte letters count one unit each
  EXPECT_EQ(cutUTF16("a\xF0\x9F\x98\x80z", 2), "a");  // an emoji is two units: never split
  EXPECT_EQ(cutUTF16("a\xF0\x9F\x98\x80z", 3), "a\xF0\x9F\x98\x80");
  std::string longText(300, 'x');
  EXPECT_EQ(cutUTF16(longText, 255).size(), 255u);
  EXPECT_EQ(cutUTF16(trayTextRussian().hideHint, 255), trayTextRussian().hideHint);
}

// The tray shows these on Linux: none may send the user to a Windows place.
TEST(trayTextTest, NoWindowsPlaces) {
  for (const trayText* t : {&trayTextRussian(), &trayTextEnglish()}) {
    for (const char* text : {t->tip, t->open, t->quit, t->hintTitle, t->hint, t->statusFmt, t->remote[0], t->remote[1],
                             t->remote[2], t->updateFmt, t->hide, t->autostart, t->hideHint, t->ownerFmt,
                             t->unknownAccount, t->serviceDown, t->ownerNone})
      for (const char* windowsWord : {"Windows", "Пуск", "Start menu"})
        EXPECT_EQ(std::string_view(text).find(windowsWord), std::string_view::npos) << text;
  }
  EXPECT_STREQ(trayTextRussian().hideHint,
               "Значок скрыт. Korvane продолжает работать: камеры доступны удалённо. Открыть — меню приложений.");
  EXPECT_STREQ(trayTextEnglish().hideHint,
               "Icon hidden. Korvane keeps running: your cameras are available remotely. To open it, use the application "
               "menu.");
}

}  // namespace
}  // namespace krv
