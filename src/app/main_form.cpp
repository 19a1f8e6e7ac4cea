#include "app/main_form.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QFont>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <exception>

#include "app/message_boxes.h"
#include "app/shell_rules.h"
#include "platform/os/clock.h"
#include "processing/command_processor.h"
#include "store/kit.h"

namespace {

constexpr auto kBorderIcons = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                              Qt::WindowCloseButtonHint;

// The form is laid out for an outer size of 299 by 111 pixels with a sizeable border of 4
// pixels and a caption bar of 19; the window manager adds its own frame to this client area.
constexpr QSize kOuterSize(299, 111);
constexpr int kBorder = 4;
constexpr int kCaptionBar = 19;
constexpr QSize kClientSize(kOuterSize.width() - 2 * kBorder,
                            kOuterSize.height() - 2 * kBorder - kCaptionBar);

QString fromAnsi(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

TfrmMain::TfrmMain(QWidget* owner)
    : QWidget(owner, kBorderIcons),
      sysMnuTray(new QMenu(this)),
      mnuRestore(sysMnuTray->addAction(QStringLiteral("&Restore"))),
      N1(sysMnuTray->addSeparator()),
      mnuClose(sysMnuTray->addAction(QStringLiteral("&Close"))),
      imgLstMbox(statusPictures()),
      tmrQuillon(new QTimer(this)),
      lblStatus(new QLabel(QStringLiteral("lblStatus"), this)) {
    buildComponents();
    // The form's OnCreate runs before the constructor's own body; an exception from it is
    // shown and start-up goes on.
    try {
        FormCreate();
    } catch (const std::exception& e) {
        showExceptionBox(e.what());
    }
    setWindowTitle(fromAnsi(shell::caption(CQ_VERSION)));
    loadDataPath();
    // Ticks start only now: a registry box shown while the data folder was read ran a loop of
    // its own, in which a tick would have run a pass with no data folder.
    tmrQuillon->start();
}

TfrmMain::~TfrmMain() = default;

void TfrmMain::buildComponents() {
    resize(kClientSize);
    QFont formFont;
    formFont.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif")});
    formFont.setStyleHint(QFont::SansSerif);
    formFont.setPixelSize(11);
    setFont(formFont);
    setWindowIcon(imgLstMbox.getIcon(0));

    connect(mnuRestore, &QAction::triggered, this, &TfrmMain::mnuRestoreClick);
    connect(mnuClose, &QAction::triggered, this, &TfrmMain::mnuCloseClick);

    tmrQuillon->setInterval(kPollInterval);
    connect(tmrQuillon, &QTimer::timeout, this, &TfrmMain::tmrQuillonTimer);

    QFont labelFont(QStringLiteral("Arial"));
    labelFont.setStyleHint(QFont::SansSerif);
    labelFont.setPixelSize(19);
    lblStatus->setFont(labelFont);
    lblStatus->setGeometry(16, 32, 249, 22);
    lblStatus->setAutoFillBackground(false);
}

void TfrmMain::FormCreate() {
    {
        const QIcon icon = imgLstMbox.getIcon(0);
        trayIcon = std::make_unique<platform::mSystemTrayIcon>(this, &icon, kTrayIconId,
                                                               shell::kStartupTip);
        lblStatus->setText(fromAnsi(shell::kFirstLabel));
        minimizeHooked_ = true;
    }  // the temporary icon goes; the tray keeps its picture

    codeBase.setErrorBoxHandler(showKitErrorBox);
    codeBase.setLockWaitHook([this](int milliseconds) { waitRepainting(milliseconds); });
    shell::setUpContext(codeBase);
    pollState.lastRecNo = 0;
    pollState.packDone = false;
}

void TfrmMain::AppMinimize() {
    const QIcon icon = imgLstMbox.getIcon(0);
    // One icon per window and identifier: any icon still up goes before the new one is added.
    trayIcon.reset();
    trayIcon =
        std::make_unique<platform::mSystemTrayIcon>(this, &icon, kTrayIconId, shell::kTrayTip);
    hide();  // the window and its taskbar button go
}

void TfrmMain::restore() {
    if (!centred_) {
        // Centred on the screen when first shown.
        centred_ = true;
        if (const QScreen* shownOn = screen()) {
            const QRect area = shownOn->geometry();
            move(area.center() - QPoint(kOuterSize.width() / 2, kOuterSize.height() / 2));
        }
    }
    show();
    if (windowState() & Qt::WindowMinimized) {
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    }
    raise();
    activateWindow();
    trayIcon.reset();
}

void TfrmMain::mnuRestoreClick() {
    restore();
}

void TfrmMain::mnuCloseClick() {
    close();
}

void TfrmMain::FormClose() {
    store::code4initUndo(codeBase);
    // The published status says the run ended cleanly, so cardq status tells it from a hang.
    if (statusPublisher) statusPublisher->stopped(platform::wallSeconds());
    trayIcon.reset();
}

void TfrmMain::waitRepainting(int milliseconds) {
    // Paint events and the window system's own (an uncovered window, the tray picture) are
    // handled in slices until the delay has passed. Qt keeps keyboard and mouse input queued
    // for later; a tray action that still arrives (a notification area on the session bus
    // sends it as a message, not as input) is held back and posted again once the wait is
    // over, so that nothing acts in the middle of a pass. The poll timer is off meanwhile.
    constexpr int kSlice = 50;
    QElapsedTimer elapsed;
    elapsed.start();
    const bool outerWait = !waitingOnLock_;
    waitingOnLock_ = true;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        const qint64 left = milliseconds - elapsed.elapsed();
        if (left <= 0) break;
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(left, kSlice)));
    }
    if (!outerWait) return;
    waitingOnLock_ = false;
    for (const HeldMessage& held : heldMessages_) {
        QCoreApplication::postEvent(
            this, new platform::WindowMessageEvent(held.message, held.firstParameter,
                                                   held.secondParameter));
    }
    heldMessages_.clear();
}

void TfrmMain::tmrQuillonTimer() {
    if (passRunning_) return;  // passes never overlap
    passRunning_ = true;
    processing::PassReport report;
    processing::runPollPass(codeBase, dataPath, pollState, *this, processing::processCommand,
                            &report);
    passRunning_ = false;
    if (!statusPublisher)
        statusPublisher = std::make_unique<processing::ServingStatusPublisher>(
            dataPath, "card-quillon", platform::wallSeconds());
    statusPublisher->afterPass(report, platform::wallSeconds());
    // The pass closes its tables whatever is raised inside it; what was raised is shown here,
    // as for any handler, and the loop carries on.
    if (!report.exception.empty()) showExceptionBox(report.exception);
    if (closeWaiting_) close();
}

void TfrmMain::setTimerEnabled(bool enabled) {
    if (enabled) {
        tmrQuillon->start();
    } else {
        tmrQuillon->stop();
    }
}

bool TfrmMain::event(QEvent* event) {
    if (event->type() == platform::WindowMessageEvent::eventType()) {
        const auto* message = static_cast<const platform::WindowMessageEvent*>(event);
        if (waitingOnLock_) {
            heldMessages_.push_back(
                {message->message, message->firstParameter, message->secondParameter});
            return true;
        }
        if (message->message == platform::kTrayCallbackMessage &&
            message->firstParameter == kTrayIconId) {
            switch (shell::trayActionFor(static_cast<long>(message->secondParameter))) {
                case shell::TrayAction::Restore:
                    restore();
                    break;
                case shell::TrayAction::Menu:
                    sysMnuTray->popup(QCursor::pos());
                    break;
                case shell::TrayAction::None:
                    break;  // a single left press and everything else do nothing
            }
        }
    }
    return QWidget::event(event);
}

void TfrmMain::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && minimizeHooked_ && isVisible() &&
        (windowState() & Qt::WindowMinimized)) {
        AppMinimize();
    }
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    if (passRunning_) {
        closeWaiting_ = true;
        event->ignore();
        return;
    }
    tmrQuillon->stop();  // no pass after the context is released, nor while it is
    FormClose();
    event->accept();
    emit closed();
}
