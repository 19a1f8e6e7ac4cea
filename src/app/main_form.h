// The main form, the utility's one window. It owns everything that lives for the whole run:
// the database context, the data folder, the poll state (lastRecNo, packDone) and the tray
// icon, and its poll timer drives the poll cycle every 2000 ms.
//
// States: Started (hidden, tray icon "Startup"), Shown (visible, no tray icon), In the tray
// (hidden, tray icon "Awaiting Cards..."), Closed. A double-click on the tray icon or the
// tray menu's "&Restore" shows the form; minimising it puts it back into the tray; "&Close"
// or the close box ends the run. Tray mouse actions arrive as window messages (systray.h) at
// the form's event handler, its window procedure.
//
// The poll timer starts only when start-up is complete, so a tick delivered by the loop of a
// registry box during start-up cannot run a pass with no data folder. A close asked for while
// a pass runs (from the loop of a box that the pass shows) waits for the pass to end. While the
// kit waits between two lock attempts the window and the tray picture are repainted, and no
// input is handled.
#pragma once

#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "app/image_list.h"
#include "app/shell_rules.h"
#include "platform/tray/systray.h"
#include "processing/poll_cycle.h"
#include "processing/serving_status.h"
#include "store/code4.h"

class QAction;
class QLabel;
class QMenu;
class QTimer;

class TfrmMain : public QWidget, public processing::SystemClockHost {
    Q_OBJECT

  public:
    static constexpr int kPollInterval = shell::kPollInterval;  // milliseconds
    static constexpr std::uint32_t kTrayIconId = shell::kTrayIconId;

    explicit TfrmMain(QWidget* owner = nullptr);
    ~TfrmMain() override;

    // Components, in the order of the form description.
    QMenu* const sysMnuTray;
    QAction* const mnuRestore;
    QAction* const N1;
    QAction* const mnuClose;
    const TImageList imgLstMbox;
    QTimer* const tmrQuillon;
    QLabel* const lblStatus;

    // Handlers.
    void FormCreate();
    void AppMinimize();
    void mnuRestoreClick();
    void mnuCloseClick();
    void FormClose();
    void tmrQuillonTimer();

    // The status display: label, tray picture and tray tip.
    void showStatus(int status) override;
    void setTimerEnabled(bool enabled) override;
    // Reads the data folder from the registry into dataPath.
    void loadDataPath();

    // The run's state.
    store::Code4 codeBase;
    std::string dataPath;
    processing::PollState pollState;  // lastRecNo and packDone
    // What the operator's status command reads of this run (cardquil.sts beside the queue).
    std::unique_ptr<processing::ServingStatusPublisher> statusPublisher;
    std::unique_ptr<platform::mSystemTrayIcon> trayIcon;

  signals:
    // The form has closed: the application ends.
    void closed();

  protected:
    bool event(QEvent* event) override;  // the window procedure
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void buildComponents();
    void restore();
    // The kit's wait between two lock attempts: the window and the tray picture are repainted
    // meanwhile, and nothing else is handled (see main_form.cpp).
    void waitRepainting(int milliseconds);

    bool minimizeHooked_ = false;
    bool centred_ = false;
    bool passRunning_ = false;
    bool closeWaiting_ = false;
    bool waitingOnLock_ = false;
    struct HeldMessage {
        int message;
        std::uintptr_t firstParameter;
        std::intptr_t secondParameter;
    };
    std::vector<HeldMessage> heldMessages_;  // tray actions that arrived during a lock wait
};
