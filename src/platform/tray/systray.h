// The notification area: icons that stand for a window while it is hidden, on Qt's
// QSystemTrayIcon (a StatusNotifierItem where the desktop runs a watcher for them, else an icon
// docked in the XEmbed system tray).
//
// The calls keep the contract that the window's code relies on:
// - one icon per window and identifier; a second add for the same pair fails;
// - a modify with no icon keeps the picture, with no tip keeps the tip, with neither changes
//   nothing; a modify or delete of an icon that is not there fails quietly;
// - a tip is cut to 127 characters (bytes, taken as Latin-1);
// - mouse actions on the icon reach the window as a WindowMessageEvent: message 1025, the
//   icon's identifier as the first parameter and the mouse message as the second (513 left
//   press, 515 left double-click, 516 right press, 519 middle press).
// An icon added while no notification area runs is kept and appears when one starts. An icon
// belongs to its window: it goes when the window is destroyed. The picture is copied, so the
// caller may drop its icon right after the call. User-interface thread only.
#pragma once

#include <QEvent>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

inline constexpr int kTrayCallbackMessage = 1025;
inline constexpr int kMouseLeftDown = 513;
inline constexpr int kMouseLeftDoubleClick = 515;
inline constexpr int kMouseRightDown = 516;
inline constexpr int kMouseMiddleDown = 519;
inline constexpr std::size_t kTrayTipLimit = 127;

// A message to a window, delivered through the window's event handler (its window procedure).
class WindowMessageEvent : public QEvent {
  public:
    WindowMessageEvent(int message, std::uintptr_t firstParameter, std::intptr_t secondParameter)
        : QEvent(eventType()),
          message(message),
          firstParameter(firstParameter),
          secondParameter(secondParameter) {}
    static QEvent::Type eventType();

    const int message;
    const std::uintptr_t firstParameter;
    const std::intptr_t secondParameter;
};

// Each returns true when it did what it says.
bool trayIconAdd(QWidget* window, std::uint32_t id, const QIcon* icon,
                 std::optional<std::string_view> tip);
bool trayIconModify(QWidget* window, std::uint32_t id, const QIcon* icon,
                    std::optional<std::string_view> tip);
bool trayIconDelete(QWidget* window, std::uint32_t id);

// The icon now shown for the window and identifier, or null: for looking, not for changing.
const QSystemTrayIcon* trayIconFor(const QWidget* window, std::uint32_t id);

// An icon in the notification area for as long as the object lives. Construction adds it (a
// failed add still yields an object); destruction deletes the icon of its window and
// identifier.
class mSystemTrayIcon {
  public:
    mSystemTrayIcon(QWidget* window, const QIcon* icon, std::uint32_t id,
                    std::optional<std::string_view> tip);
    ~mSystemTrayIcon();
    mSystemTrayIcon(const mSystemTrayIcon&) = delete;
    mSystemTrayIcon& operator=(const mSystemTrayIcon&) = delete;

  private:
    QWidget* const window;
    const std::uint32_t id;
};

}  // namespace platform
