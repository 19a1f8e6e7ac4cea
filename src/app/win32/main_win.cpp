// The utility on Windows: the main form as a native window, its status label, the 2-second
// poll timer, the notification-area icon with its menu, and the message boxes. What the shell
// decides (caption, tips, pictures, data folder, context, tray actions) is shell_rules.h,
// shared with the Qt shell.
//
// States: Started (hidden, tray icon "Startup"), Shown (visible, no tray icon), In the tray
// (hidden, tray icon "Awaiting Cards..."), Closed. The timer starts once start-up is complete;
// a close asked for while a pass runs (from a box the pass shows) waits for the pass to end.
// While the kit waits between two lock attempts the window is repainted and nothing else is
// handled (paint_wait.h). When the notification area starts again ("TaskbarCreated", e.g. after
// Explorer was restarted) the icon is added again with the picture and tip it showed.
#include <windows.h>

#include <array>
#include <exception>
#include <memory>
#include <string>

#include "app/shell_rules.h"
#include "app/win32/message_box.h"
#include "app/win32/paint_wait.h"
#include "app/win32/resources.h"
#include "platform/os/clock.h"
#include "platform/registry/registry.h"
#include "platform/tray/systray_win.h"
#include "processing/command_processor.h"
#include "processing/poll_cycle.h"
#include "processing/serving_status.h"
#include "store/kit.h"

namespace {

constexpr wchar_t kFormClass[] = L"TfrmMain";
constexpr UINT_PTR kTimerId = 1;
constexpr UINT kRestoreCommand = 1;
constexpr UINT kCloseCommand = 2;
constexpr int kOuterWidth = 299;
constexpr int kOuterHeight = 111;
const std::string kApplicationTitle = "Card Quillon ";

HWND applicationWindow = nullptr;  // owner of the message boxes

// Every box: one OK button and the stop icon (flags 16), owned by the form's window.
void showBox(std::string_view caption, std::string_view text) {
    win32shell::showErrorBox(applicationWindow, caption, text);
}

// The kit's box; "Out of Memory" is shown system-modal, as the kit does.
void showKitBox(std::string_view title, std::string_view text) {
    win32shell::showErrorBox(
        applicationWindow, title, text, {},
        text.find("Out of Memory") != std::string_view::npos ? MB_SYSTEMMODAL : 0);
}

class TfrmMain : public processing::SystemClockHost {
  public:
    explicit TfrmMain(HINSTANCE instance);
    ~TfrmMain() override;
    HWND window() const { return hwnd; }

    void showStatus(int status) override {
        const std::string text(processing::statusText(status));
        const int picture = shell::pictureFor(status);
        if (picture >= 0) trayPicture = pictures[picture];
        // The tip names the file and the reason of an open that failed; the label keeps the text.
        trayTip = shell::tipFor(text, codeBase);
        platform::trayIconModify(hwnd, shell::kTrayIconId,
                                 picture >= 0 ? pictures[picture] : nullptr, trayTip.c_str());
        ::SetWindowTextA(lblStatus, text.c_str());
    }
    void setTimerEnabled(bool enabled) override {
        if (enabled) {
            ::SetTimer(hwnd, kTimerId, shell::kPollInterval, nullptr);
        } else {
            ::KillTimer(hwnd, kTimerId);
        }
    }

  private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l);
    LRESULT handle(UINT message, WPARAM w, LPARAM l);
    void FormCreate();
    void AppMinimize();
    void restore();
    void tmrQuillonTimer();
    void FormClose();
    void loadDataPath();
    void addTrayIcon(std::string_view tip);
    void addTrayIconAgain();

    HINSTANCE instance;
    HWND hwnd = nullptr;
    HWND lblStatus = nullptr;
    HFONT labelFont = nullptr;
    HMENU sysMnuTray = nullptr;
    std::array<HICON, 3> pictures{};
    store::Code4 codeBase;
    std::string dataPath;
    processing::PollState pollState;
    // What this run publishes beside the queue for cardq status, made at the first pass.
    std::unique_ptr<processing::ServingStatusPublisher> statusPublisher;
    std::unique_ptr<platform::mSystemTrayIcon> trayIcon;
    HICON trayPicture = nullptr;  // what the icon shows now, to add it again after a restart
    std::string trayTip;          // of the notification area
    bool centred = false;
    bool passRunning = false;
    bool closeWaiting = false;
};

TfrmMain::TfrmMain(HINSTANCE instance) : instance(instance) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = instance;
    windowClass.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(kIconIdle));
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kFormClass;
    ::RegisterClassExW(&windowClass);
    for (int i = 0; i < 3; ++i)
        pictures[i] = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(kIconIdle + i),
                                                      IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR));
    // The system menu and the minimise box only: no maximising.
    hwnd = ::CreateWindowExW(
        0, kFormClass, L"",
        WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_THICKFRAME, CW_USEDEFAULT,
        CW_USEDEFAULT, kOuterWidth, kOuterHeight, nullptr, nullptr, instance, this);
    applicationWindow = hwnd;
    platform::acceptTrayRestartMessage(hwnd);
    sysMnuTray = ::CreatePopupMenu();
    ::AppendMenuA(sysMnuTray, MF_STRING, kRestoreCommand, "&Restore");
    ::AppendMenuA(sysMnuTray, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuA(sysMnuTray, MF_STRING, kCloseCommand, "&Close");
    labelFont = ::CreateFontA(-19, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET,
                              OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                              DEFAULT_PITCH | FF_SWISS, "Arial");
    lblStatus = ::CreateWindowExA(WS_EX_TRANSPARENT, "STATIC", "lblStatus", WS_CHILD | WS_VISIBLE,
                                  16, 32, 249, 22, hwnd, nullptr, instance, nullptr);
    ::SendMessageW(lblStatus, WM_SETFONT, reinterpret_cast<WPARAM>(labelFont), FALSE);
    try {
        FormCreate();
    } catch (const std::exception& e) {
        showBox(kApplicationTitle, e.what());
    }
    ::SetWindowTextA(hwnd, shell::caption(CQ_VERSION).c_str());
    loadDataPath();
    setTimerEnabled(true);  // ticks start only once start-up is complete
}

TfrmMain::~TfrmMain() {
    trayIcon.reset();
    if (hwnd != nullptr) ::DestroyWindow(hwnd);
    if (sysMnuTray != nullptr) ::DestroyMenu(sysMnuTray);
    if (labelFont != nullptr) ::DeleteObject(labelFont);
}

void TfrmMain::addTrayIcon(std::string_view tip) {
    trayIcon.reset();  // one icon per window and identifier
    trayPicture = pictures[0];
    trayTip = tip;
    trayIcon = std::make_unique<platform::mSystemTrayIcon>(hwnd, trayPicture, shell::kTrayIconId,
                                                           trayTip.c_str());
}

// The notification area started again without our icon: the same icon, picture and tip as
// before, while the utility is in the tray (a shown window has no icon).
void TfrmMain::addTrayIconAgain() {
    if (trayIcon != nullptr)
        platform::trayIconAdd(hwnd, shell::kTrayIconId, trayPicture, trayTip.c_str());
}

void TfrmMain::FormCreate() {
    addTrayIcon(shell::kStartupTip);
    ::SetWindowTextA(lblStatus, std::string(shell::kFirstLabel).c_str());
    codeBase.setErrorBoxHandler(showKitBox);
    // The window stays painted while the kit waits between two lock attempts; the timer is off
    // during a pass and no tick or tray action is dispatched in the wait.
    codeBase.setLockWaitHook(win32shell::waitPainting);
    shell::setUpContext(codeBase);
    pollState.lastRecNo = 0;
    pollState.packDone = false;
}

void TfrmMain::loadDataPath() {
    std::array<char, 128> buffer{};
    platform::readRegString("KM71", "Setup", "DataPath", "c:kmdata", buffer);
    dataPath = shell::dataPathFrom(buffer.data());
}

void TfrmMain::AppMinimize() {
    addTrayIcon(shell::kTrayTip);
    ::ShowWindow(hwnd, SW_HIDE);
}

void TfrmMain::restore() {
    if (!centred) {
        centred = true;
        RECT area{};
        ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
        ::SetWindowPos(hwnd, nullptr, (area.left + area.right - kOuterWidth) / 2,
                       (area.top + area.bottom - kOuterHeight) / 2, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER);
    }
    ::ShowWindow(hwnd, ::IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
    ::SetForegroundWindow(hwnd);
    trayIcon.reset();
}

void TfrmMain::tmrQuillonTimer() {
    passRunning = true;
    processing::PassReport report;
    processing::runPollPass(codeBase, dataPath, pollState, *this, processing::processCommand,
                            &report);
    passRunning = false;
    if (!statusPublisher)
        statusPublisher = std::make_unique<processing::ServingStatusPublisher>(
            dataPath, "card-quillon", platform::wallSeconds());
    statusPublisher->afterPass(report, platform::wallSeconds());
    if (!report.exception.empty()) showBox(kApplicationTitle, report.exception);
    if (closeWaiting) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

void TfrmMain::FormClose() {
    store::code4initUndo(codeBase);
    // The published status says the run ended cleanly, so cardq status tells it from a hang.
    if (statusPublisher) statusPublisher->stopped(platform::wallSeconds());
    trayIcon.reset();
}

LRESULT CALLBACK TfrmMain::procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
        auto* form = static_cast<TfrmMain*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
        form->hwnd = window;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto* form = reinterpret_cast<TfrmMain*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (form == nullptr) return ::DefWindowProcW(window, message, w, l);
    try {
        return form->handle(message, w, l);
    } catch (const std::exception& e) {
        showBox(kApplicationTitle, e.what());
    } catch (...) {
        showBox(kApplicationTitle, "Unknown exception");
    }
    return 0;
}

LRESULT TfrmMain::handle(UINT message, WPARAM w, LPARAM l) {
    if (message == platform::trayRestartMessage() && message != 0) {
        addTrayIconAgain();
        return 0;
    }
    switch (message) {
        case platform::kTrayCallbackMessage:
            if (w != shell::kTrayIconId) break;
            switch (shell::trayActionFor(static_cast<long>(l))) {
                case shell::TrayAction::Restore:
                    restore();
                    break;
                case shell::TrayAction::Menu: {
                    POINT cursor{};
                    ::GetCursorPos(&cursor);
                    ::SetForegroundWindow(hwnd);  // so the menu closes when clicked away
                    ::TrackPopupMenu(sysMnuTray, TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, hwnd,
                                     nullptr);
                    ::PostMessageW(hwnd, WM_NULL, 0, 0);
                    break;
                }
                case shell::TrayAction::None:
                    break;
            }
            return 0;
        case WM_COMMAND:
            if (LOWORD(w) == kRestoreCommand) restore();
            if (LOWORD(w) == kCloseCommand) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
            return 0;
        case WM_TIMER:
            if (w == kTimerId) tmrQuillonTimer();
            return 0;
        case WM_SIZE:
            if (w == SIZE_MINIMIZED && ::IsWindowVisible(hwnd)) AppMinimize();
            return 0;
        case WM_CTLCOLORSTATIC:  // the label is transparent on the form's colour
            ::SetBkMode(reinterpret_cast<HDC>(w), TRANSPARENT);
            ::SetTextColor(reinterpret_cast<HDC>(w), ::GetSysColor(COLOR_WINDOWTEXT));
            return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
        case WM_CLOSE:
            if (passRunning) {
                closeWaiting = true;
                return 0;
            }
            FormClose();
            ::KillTimer(hwnd, kTimerId);
            ::PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    return ::DefWindowProcW(hwnd, message, w, l);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    platform::setRegistryErrorBox(
        [](std::string_view caption, std::string_view text, std::string_view detail) {
            win32shell::showErrorBox(applicationWindow, caption, text, detail);
        });
    try {
        TfrmMain frmMain(instance);
        MSG message;
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    } catch (const std::exception& e) {
        showBox(kApplicationTitle, e.what());
    }
    return 0;
}
