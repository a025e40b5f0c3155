/*
 * Runs TimedMessageDlg on the headless UI backend. Each test first registers a callback for the
 * next window to open, then DoModal runs the message loop until the dialog closes. The fixture
 * caps each loop at 20 s, and any problem the backend records fails the test. One case shows that
 * a time of 1 s closes the dialog by itself with IDOK. The other shows that a time of 0 sets no
 * timer, and that OK also closes a timed dialog. TimerId is 0 again after either close.
 */
#include "Pellant/TimedMessageDlg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "Platform/UiHeadless.h"

namespace {

using Dlg = TimedMessageDlg;
using Clock = std::chrono::steady_clock;

class TimedMessageDlgTest : public ::testing::Test {
protected:
    void SetUp() override { Backend.SetLoopLimit(std::chrono::seconds(20)); }
    // gtest evaluates the streamed message only on failure, so front() is read only when the list
    // is non-empty.
    void TearDown() override { EXPECT_TRUE(Backend.Problems().empty()) << Backend.Problems().front(); }

    Ui::HeadlessBackend Backend;
};

TEST_F(TimedMessageDlgTest, ClosesItselfWhenItsTimeIsUp)
{
    Backend.ActOnNextWindow([](Ui::HeadlessWindow& w) {
        EXPECT_FALSE(w.Layout().Captioned);
        EXPECT_EQ(w.GetText(Dlg::IDC_MESSAGE), "Starting the client\xE2\x80\xA6");
        EXPECT_EQ(w.Control(Dlg::IDC_MESSAGE)->ControlFont, (Ui::Font {"Arial", 120}));
        EXPECT_EQ(w.Timers(), std::vector<int> {1});
    });
    TimedMessageDlg dialog("Starting the client\xE2\x80\xA6", 1);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(dialog.DoModal(), Ui::IDOK);
    // 990 ms rather than 1000 ms allows for timer rounding below the requested second.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(990));
    EXPECT_EQ(dialog.TimerId, 0);
}

TEST_F(TimedMessageDlgTest, WithoutATimeItWaitsForOk)
{
    // With manual timers nothing fires unless FireTimers is called. FireTimers returning 0
    // therefore shows that no timer was set.
    Backend.SetManualTimers(true);
    Backend.ActOnNextWindow([&](Ui::HeadlessWindow& w) {
        EXPECT_TRUE(w.Timers().empty());
        EXPECT_EQ(Backend.FireTimers(), 0);
        EXPECT_EQ(Backend.TopModal(), &w);
        ASSERT_TRUE(w.Click(Dlg::IDC_OK));
    });
    TimedMessageDlg dialog("Waiting", 0);
    EXPECT_EQ(dialog.DoModal(), Ui::IDOK);
    EXPECT_EQ(dialog.TimerId, 0);

    // The button before the timer: the timer goes with the window.
    Backend.ActOnNextWindow([&](Ui::HeadlessWindow& w) {
        EXPECT_EQ(w.Timers().size(), 1u);
        ASSERT_TRUE(w.Click(Dlg::IDC_OK));
    });
    TimedMessageDlg timed("Soon", 30);
    EXPECT_EQ(timed.DoModal(), Ui::IDOK);
    EXPECT_EQ(timed.TimerId, 0);
}

}  // namespace
