// The notification-area layer: one icon per window and identifier, what a modify keeps, the
// tip limit, and mouse actions arriving at the window as tray callback messages.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <QThread>
#include <memory>
#include <vector>

#include "platform/tray/systray.h"

namespace {

using platform::trayIconFor;

// A window that notes every message its window procedure receives.
class MessageWindow : public QWidget {
  public:
    struct Message {
        int message;
        std::uintptr_t first;
        std::intptr_t second;
        bool operator==(const Message&) const = default;
    };
    std::vector<Message> messages;

  protected:
    bool event(QEvent* event) override {
        if (event->type() == platform::WindowMessageEvent::eventType()) {
            const auto* m = static_cast<const platform::WindowMessageEvent*>(event);
            messages.push_back({m->message, m->firstParameter, m->secondParameter});
            return true;
        }
        return QWidget::event(event);
    }
};

QIcon solidIcon(Qt::GlobalColor color) {
    QPixmap pixmap(32, 32);
    pixmap.fill(color);
    return QIcon(pixmap);
}

QImage pictureOf(const QSystemTrayIcon* tray) {
    return tray->icon().pixmap(32, 32).toImage();
}

TEST(Systray, OneIconPerWindowAndIdentifier) {
    MessageWindow window;
    const QIcon red = solidIcon(Qt::red);
    EXPECT_TRUE(platform::trayIconAdd(&window, 0, &red, "first"));
    EXPECT_FALSE(platform::trayIconAdd(&window, 0, &red, "second"));
    ASSERT_NE(trayIconFor(&window, 0), nullptr);
    EXPECT_EQ(trayIconFor(&window, 0)->toolTip(), "first");

    // Another identifier is another icon; an icon that is not there fails quietly.
    EXPECT_TRUE(platform::trayIconAdd(&window, 7, &red, std::nullopt));
    EXPECT_EQ(trayIconFor(&window, 7)->toolTip(), "");  // a null tip gives an empty one
    EXPECT_FALSE(platform::trayIconModify(&window, 3, &red, "x"));
    EXPECT_FALSE(platform::trayIconDelete(&window, 3));
    EXPECT_TRUE(platform::trayIconDelete(&window, 7));
    EXPECT_EQ(trayIconFor(&window, 7), nullptr);
    EXPECT_FALSE(platform::trayIconDelete(&window, 7));

    // Two objects for one pair: the second add fails, and destroying either removes the icon.
    platform::trayIconDelete(&window, 0);
    auto first = std::make_unique<platform::mSystemTrayIcon>(&window, &red, 0, "one");
    auto second = std::make_unique<platform::mSystemTrayIcon>(&window, &red, 0, "two");
    EXPECT_EQ(trayIconFor(&window, 0)->toolTip(), "one");
    second.reset();
    EXPECT_EQ(trayIconFor(&window, 0), nullptr);
    first.reset();
    EXPECT_EQ(trayIconFor(&window, 0), nullptr);

    // An icon goes with its window.
    auto doomed = std::make_unique<QWidget>();
    platform::trayIconAdd(doomed.get(), 0, &red, "x");
    const QWidget* gone = doomed.get();
    doomed.reset();
    EXPECT_EQ(trayIconFor(gone, 0), nullptr);
}

TEST(Systray, ModifyChangesOnlyWhatItIsGiven) {
    MessageWindow window;
    const QIcon red = solidIcon(Qt::red);
    const QIcon blue = solidIcon(Qt::blue);
    platform::mSystemTrayIcon icon(&window, &red, 0, "Startup");
    const QSystemTrayIcon* tray = trayIconFor(&window, 0);
    ASSERT_NE(tray, nullptr);
    const QImage redImage = pictureOf(tray);

    EXPECT_TRUE(platform::trayIconModify(&window, 0, nullptr, "tip only"));
    EXPECT_EQ(tray->toolTip(), "tip only");
    EXPECT_EQ(pictureOf(tray), redImage);

    EXPECT_TRUE(platform::trayIconModify(&window, 0, &blue, std::nullopt));
    EXPECT_EQ(tray->toolTip(), "tip only");
    EXPECT_NE(pictureOf(tray), redImage);
    const QImage blueImage = pictureOf(tray);

    platform::trayIconModify(&window, 0, nullptr, std::nullopt);
    EXPECT_EQ(tray->toolTip(), "tip only");
    EXPECT_EQ(pictureOf(tray), blueImage);

    const std::string longTip(200, 't');
    platform::trayIconModify(&window, 0, nullptr, longTip);
    EXPECT_EQ(tray->toolTip(), QString(127, 't'));
}

TEST(Systray, MouseActionsArriveAsTrayCallbackMessages) {
    MessageWindow window;
    const QIcon red = solidIcon(Qt::red);
    platform::mSystemTrayIcon icon(&window, &red, 5, "tip");
    auto* tray = const_cast<QSystemTrayIcon*>(trayIconFor(&window, 5));
    ASSERT_NE(tray, nullptr);
    const std::vector<std::pair<QSystemTrayIcon::ActivationReason, int>> actions = {
        {QSystemTrayIcon::Trigger, 513},
        {QSystemTrayIcon::DoubleClick, 515},
        {QSystemTrayIcon::Context, 516},
        {QSystemTrayIcon::MiddleClick, 519},
    };
    std::vector<MessageWindow::Message> expected;
    for (const auto& [reason, mouse] : actions) {
        emit tray->activated(reason);
        expected.push_back({1025, 5, mouse});
    }
    // Posted, like the shell's callback: nothing arrives until the loop runs.
    EXPECT_TRUE(window.messages.empty());
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(window.messages, expected);

    // Hosts that report each left click alone: two within the double-click time are a
    // double-click, two further apart are two presses.
    window.messages.clear();
    emit tray->activated(QSystemTrayIcon::Trigger);
    emit tray->activated(QSystemTrayIcon::Trigger);
    const int interval = QApplication::doubleClickInterval();
    QApplication::setDoubleClickInterval(20);
    emit tray->activated(QSystemTrayIcon::Trigger);
    QThread::msleep(60);
    emit tray->activated(QSystemTrayIcon::Trigger);
    QApplication::setDoubleClickInterval(interval);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(window.messages,
              (std::vector<MessageWindow::Message>{
                  {1025, 5, 513}, {1025, 5, 515}, {1025, 5, 513}, {1025, 5, 513}}));
}

}  // namespace
