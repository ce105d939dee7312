// The tray as the user sees it, on the platform's own host: the headless
// stand-in on Linux, the real notification icon and menu on Windows.
#include "desktop/tray.h"

#include "desktop/clipboard.h"
#include "tray_fixture.h"

namespace bv {
namespace {

// Builds the application and tray anew for each row and compares the whole menu before the first
// tick. A missing number reads differently for a standalone and a legacy device, and copying is
// enabled only where there is a number.
TEST_F(TrayTest, MenuStartsWithTheIdentityAndTheConnectionUnknown) {
  struct Case {
    const char* name;
    bool standalone;
    const char* number;
    const char* item1;
    bool copyEnabled;
    const char* item3;
  } cases[] = {
      {"standalone, no number", true, "", "PC 고유번호: 서버 응답 대기 중", false,
       "장치 상태: 서버 응답 대기 중"},
      {"standalone with number", true, kNumber, "PC 고유번호: PC-AB12-CD34-EF56", true,
       "장치 상태: 서버 응답 대기 중"},
      {"legacy, no number", false, "", "PC 고유번호: 기존 장치 (PC 고유번호 없음)", false,
       "장치 상태: 기존 방식으로 등록됨"},
      {"legacy with number", false, kNumber, "PC 고유번호: PC-AB12-CD34-EF56", true,
       "장치 상태: 기존 방식으로 등록됨"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.standalone = c.standalone;
    cfg.deviceNumber = c.number;
    ASSERT_NO_FATAL_FAILURE(start());
    // The clock has not moved, so the menu below must still say "연결 중" although the board is
    // connected.
    app.board().markConnected();
    std::vector<TrayMenuItem> want = {
        {c.item1, "서버에서 발급한 PC 장치 고유번호", false},
        {"PC 고유번호 복사", "공개된 PC 고유번호만 복사합니다", c.copyEnabled},
        {c.item3, "등록 및 방송 활성화 상태", false},
        {"BELLVANE 열기", "등록 또는 관리 화면을 브라우저에서 엽니다", true},
        {"서버 연결: 연결 중", "서버 연결 상태", false},
        {"오류: 없음", "최근 발생한 오류", true},
        {"종료", "BELLVANE PC 종료", true},
    };
    std::vector<TrayMenuItem> got = host->items();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].title, want[i].title) << i;
      EXPECT_EQ(got[i].hover, want[i].hover) << i;
      EXPECT_EQ(got[i].enabled, want[i].enabled) << i;
    }
    EXPECT_TRUE(host->iconShown());
    // Cuts the item's own prefix off, since the tooltip shows just the value, such as
    // "PC-AB12-CD34-EF56".
    const std::string label = std::string(c.item1).substr(std::string("PC 고유번호: ").size());
    // rfind with position 0 matches only at the start, so this is a prefix check that leaves the
    // connection state open.
    EXPECT_EQ(host->tooltip().rfind("BELLVANE PC | " + label + " | 서버 연결", 0), 0u)
        << host->tooltip();
    stop();
    // Cancelling the run from outside does not go through the quit callback.
    EXPECT_EQ(quits, 0);
    // Drops this row's application before start() builds the next one from the changed cfg.
    app.reset();
  }
}

// Follows the two-second refresh. The menu and tooltip are changed on the tray's side, so the test
// polls for new values instead of reading them once.
TEST_F(TrayTest, EveryTickShowsTheConnectionTheErrorAndTheIdentity) {
  ASSERT_NO_FATAL_FAILURE(start());
  app.board().markConnected();
  EXPECT_EQ(host->tooltip(), "BELLVANE PC | 서버 응답 대기 중 | 서버 연결 끊김");

  // Short of two seconds nothing is refreshed, whatever the connection.
  awaitWorker();
  clock.advance(milliseconds(1999));
  // The box proves that the worker has been active since the 1999 ms passed; without it, an
  // unchanged title could just mean that the worker had not run yet.
  host->click(kTrayError);  // served by the same worker, after that time
  ASSERT_TRUE(eventually([&] { return boxesSoFar().size() == 1; }));
  EXPECT_EQ(title(kTrayConnection), "서버 연결: 연결 중");

  // Completes the 2000 ms, and now the refresh is due.
  clock.advance(milliseconds(1));
  EXPECT_TRUE(eventually([&] { return title(kTrayConnection) == "서버 연결: 연결됨"; }));
  EXPECT_TRUE(eventually([&] {
    return host->tooltip() == "BELLVANE PC | 서버 응답 대기 중 | 서버 연결됨";
  })) << host->tooltip();

  // The server gives the PC its number; the connection drops with an error.
  ASSERT_FALSE(app.settings().recordEnrolment({"agent", kNumber, true}));
  app.board().markDisconnected();
  app.board().setError(Error::make("save PC device number: rename config.tmp: disk full"));
  tick();
  EXPECT_TRUE(eventually([&] { return title(kTrayConnection) == "서버 연결: 연결 끊김"; }));
  EXPECT_TRUE(eventually([&] {
    return title(kTrayError) == "오류: PC 고유번호 저장 실패: rename config.tmp: disk full";
  })) << title(kTrayError);
  EXPECT_EQ(title(kTrayDeviceNumber), "PC 고유번호: PC-AB12-CD34-EF56");
  EXPECT_TRUE(item(kTrayCopy).enabled);
  EXPECT_FALSE(item(kTrayConnection).enabled);
  EXPECT_TRUE(item(kTrayError).enabled);
  EXPECT_TRUE(eventually([&] {
    return host->tooltip() == "BELLVANE PC | PC-AB12-CD34-EF56 | 서버 연결 끊김";
  })) << host->tooltip();

  // An error neither table knows is shown as it is.
  app.board().setError(Error::make("disk is on fire"));
  tick();
  EXPECT_TRUE(eventually([&] { return title(kTrayError) == "오류: disk is on fire"; }));
}

TEST_F(TrayTest, ErrorItemShowsTheTranslatedErrorInABox) {
  ASSERT_NO_FATAL_FAILURE(start());
  host->click(kTrayError);
  // The first box must be recorded before the error is set, or it could already show the new one.
  ASSERT_TRUE(eventually([&] { return boxesSoFar().size() == 1; }));
  // The length is given because the text contains a NUL: 18 bytes before it, the NUL itself and 4
  // after make 23. Without it the string would end at "bad".
  app.board().setError(Error::make(std::string("schedule load: bad\0byte", 23)));
  // No tick in between: the box shows the board's current error, not the title of the last
  // refresh.
  host->click(kTrayError);
  ASSERT_TRUE(eventually([&] { return boxesSoFar().size() == 2; }));
  std::vector<Box> got = boxesSoFar();
  EXPECT_EQ(got[0].title, "BELLVANE PC 오류 확인");
  EXPECT_EQ(got[0].text, "없음");
  EXPECT_EQ(got[1].text, std::string("방송 일정 불러오기 실패: bad") + '\0' + "byte");
}

TEST_F(TrayTest, CopyItemCopiesTheNumberOrRecordsWhyNot) {
  cfg.deviceNumber = kNumber;
  ASSERT_NO_FATAL_FAILURE(start());
  // A known text on the clipboard, so that a change can only come from the click.
  ASSERT_FALSE(writeClipboardText("before"));
  host->click(kTrayCopy);
  EXPECT_TRUE(eventually([] { return readClipboardText().value() == kNumber; }));
  // The streamed text is evaluated only when the check fails, and then there is a first box to
  // index.
  EXPECT_TRUE(boxesSoFar().empty()) << boxesSoFar()[0].text;
  stop();

  // A number that is no device number never reaches the clipboard.
  cfg.deviceNumber = "PC-NOT-A-NUMBER";
  app.reset();
  ASSERT_NO_FATAL_FAILURE(start());
  // Written again because the first half left the valid number on the clipboard.
  ASSERT_FALSE(writeClipboardText("before"));
  host->click(kTrayCopy);
  ASSERT_TRUE(eventually([&] { return boxesSoFar().size() == 1; }));
  EXPECT_EQ(boxesSoFar()[0].title, "BELLVANE PC");
  EXPECT_EQ(boxesSoFar()[0].text, "PC 고유번호 복사 실패: invalid PC device number");
  // The board keeps the English text; the box and the menu translate it for display.
  EXPECT_EQ(app.board().status().error, "copy PC device number: invalid PC device number");
  EXPECT_EQ(readClipboardText().value(), "before");
  // The box appears at once, but the error item changes only with the next refresh.
  tick();
  EXPECT_TRUE(eventually([&] {
    return title(kTrayError) == "오류: PC 고유번호 복사 실패: invalid PC device number";
  }));
}

TEST_F(TrayTest, OpenItemHandsOverWithoutWaiting) {
  std::atomic<int> opens{0};
  // Set before start(), which hands the tray a copy of the actions; a later change would not reach
  // it.
  actions.open = [&] { opens++; };
  ASSERT_NO_FATAL_FAILURE(start());
  host->click(kTrayOpen);
  host->click(kTrayOpen);
  // Both clicks count: they are not merged, and neither needs the clock to move.
  EXPECT_TRUE(eventually([&] { return opens == 2; }));
  EXPECT_TRUE(boxesSoFar().empty());
}

TEST_F(TrayTest, QuitCancelsTheRunAndClosesTheTray) {
  ASSERT_NO_FATAL_FAILURE(start());
  host->click(kTrayQuit);
  ASSERT_TRUE(trayEnds()) << "runTray did not return after quit";
  // The fixture's quit callback counts the call and cancels the run, so the checks here cover
  // both.
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(ctx.done());
}

TEST_F(TrayTest, TheRunsEndClosesTheTrayWithoutAQuit) {
  ASSERT_NO_FATAL_FAILURE(start());
  tick();  // the worker busy with its ticker
  // Ends the run as something outside the tray would, so no quit may be reported.
  cancelRun();
  ASSERT_TRUE(trayEnds()) << "runTray did not return after the run ended";
  EXPECT_EQ(quits, 0);
}

TEST_F(TrayTest, SessionEndStopsTheAgentBeforeTheTrayAnswers) {
  struct Case {
    const char* name;
    bool withStop;
  } cases[] = {{"agent's stop", true}, {"no stop given: the run is cancelled", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> stops{0};
    // The actions outlive a row, so the handler of the row before is removed first.
    actions.endSession = nullptr;
    if (c.withStop) {
      actions.endSession = [&] {
        stops++;
        cancelRun();
      };
    }
    ASSERT_NO_FATAL_FAILURE(start());
    // Returns only after the agent has been stopped, which is why the checks below need no
    // polling.
    host->endSession();
    // Whatever stops the agent has run by the time the answer comes.
    EXPECT_EQ(stops, c.withStop ? 1 : 0);
    EXPECT_TRUE(ctx.done());
    ASSERT_TRUE(trayEnds()) << "runTray did not return after the session end";
    // With no handler given, the tray falls back on the quit callback, which cancels the run.
    EXPECT_EQ(quits, c.withStop ? 0 : 1);
    quits = 0;
    // Left true, it would make trayEnds() skip its five-second limit in the next row and block in
    // join.
    ended = false;
    app.reset();
  }
}

}  // namespace
}  // namespace bv
