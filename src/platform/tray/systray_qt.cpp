#include "platform/tray/systray.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <map>
#include <memory>
#include <utility>

namespace platform {

namespace {

using IconKey = std::pair<const QWidget*, std::uint32_t>;

// The icons now shown. Each QSystemTrayIcon is a child of its window and leaves this table
// when it is destroyed, by a delete here or with its window.
std::map<IconKey, QSystemTrayIcon*>& shownIcons() {
    static std::map<IconKey, QSystemTrayIcon*> icons;
    return icons;
}

QSystemTrayIcon* find(const QWidget* window, std::uint32_t id) {
    const auto found = shownIcons().find({window, id});
    return found == shownIcons().end() ? nullptr : found->second;
}

QString tipText(std::string_view tip) {
    const std::string_view cut = tip.substr(0, kTrayTipLimit);
    return QString::fromLatin1(cut.data(), static_cast<qsizetype>(cut.size()));
}

// The shell's mouse messages for the tray's activations. A StatusNotifierItem host reports
// every left click as an activation and never a double-click, so a second activation within
// the double-click time counts as a double-click (the XEmbed tray reports it itself).
class MouseMessages {
  public:
    int messageFor(QSystemTrayIcon::ActivationReason reason) {
        switch (reason) {
            case QSystemTrayIcon::Trigger:
                if (lastPress_.isValid() &&
                    lastPress_.elapsed() <= QApplication::doubleClickInterval()) {
                    lastPress_.invalidate();
                    return kMouseLeftDoubleClick;
                }
                lastPress_.start();
                return kMouseLeftDown;
            case QSystemTrayIcon::DoubleClick:
                lastPress_.invalidate();
                return kMouseLeftDoubleClick;
            case QSystemTrayIcon::Context:
                return kMouseRightDown;
            case QSystemTrayIcon::MiddleClick:
                return kMouseMiddleDown;
            case QSystemTrayIcon::Unknown:
                break;
        }
        return 0;
    }

  private:
    QElapsedTimer lastPress_;
};

}  // namespace

QEvent::Type WindowMessageEvent::eventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

bool trayIconAdd(QWidget* window, std::uint32_t id, const QIcon* icon,
                 std::optional<std::string_view> tip) {
    if (window == nullptr || find(window, id) != nullptr) return false;
    auto* tray = new QSystemTrayIcon(window);
    shownIcons()[{window, id}] = tray;
    QObject::connect(tray, &QObject::destroyed, [window, id, tray] {
        const auto found = shownIcons().find({window, id});
        if (found != shownIcons().end() && found->second == tray) shownIcons().erase(found);
    });
    // Posted, as the shell posts its callback: the window acts on it from its own loop, not
    // inside the tray's event handling.
    QObject::connect(
        tray, &QSystemTrayIcon::activated,
        [target = QPointer<QWidget>(window), id,
         messages = std::make_shared<MouseMessages>()](QSystemTrayIcon::ActivationReason reason) {
            const int message = messages->messageFor(reason);
            if (target == nullptr || message == 0) return;
            QCoreApplication::postEvent(target,
                                        new WindowMessageEvent(kTrayCallbackMessage, id, message));
        });
    if (icon != nullptr) tray->setIcon(*icon);
    tray->setToolTip(tipText(tip.value_or(std::string_view())));
    tray->show();
    return true;
}

bool trayIconModify(QWidget* window, std::uint32_t id, const QIcon* icon,
                    std::optional<std::string_view> tip) {
    QSystemTrayIcon* tray = find(window, id);
    if (tray == nullptr) return false;
    if (icon != nullptr) tray->setIcon(*icon);
    if (tip) tray->setToolTip(tipText(*tip));
    return true;
}

bool trayIconDelete(QWidget* window, std::uint32_t id) {
    QSystemTrayIcon* tray = find(window, id);
    if (tray == nullptr) return false;
    shownIcons().erase({window, id});
    tray->hide();
    delete tray;
    return true;
}

const QSystemTrayIcon* trayIconFor(const QWidget* window, std::uint32_t id) {
    return find(window, id);
}

mSystemTrayIcon::mSystemTrayIcon(QWidget* window, const QIcon* icon, std::uint32_t id,
                                 std::optional<std::string_view> tip)
    : window(window), id(id) {
    trayIconAdd(window, id, icon, tip);
}

mSystemTrayIcon::~mSystemTrayIcon() {
    trayIconDelete(window, id);
}

}  // namespace platform
