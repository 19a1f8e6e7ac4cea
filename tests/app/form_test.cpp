// The main form under the offscreen platform: start-up order, the states Started, Shown, In
// the tray and Closed, the tray callback messages and the menu, the status display, the data
// folder from the registry, and the kit's error box and the exception box.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "app/main_form.h"
#include "app_test_support.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_format.h"
#include "processing/serving_status.h"
#include "store/create_table.h"
#include "store/kit.h"

namespace {

using platform::trayIconFor;

// Answers every modal box that opens while it lives, noting what it showed. `whileOpen`
// runs with the box still open, inside its own event loop.
class BoxAnswerer {
  public:
    // Holds copies, because the message box may be gone by the time a test looks at what it
    // showed.
    struct Box {
        QString caption;
        QString text;
        QString detail;
        QMessageBox::Icon icon;
    };

    // A modal box blocks its caller in an event loop of its own, and this timer still fires there.
    // The answerer must therefore exist before the code that opens the box; with none alive, the
    // test would hang on the box.
    explicit BoxAnswerer(std::function<void()> whileOpen = {}) : whileOpen_(std::move(whileOpen)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
        timer_.start(5);
    }
    std::vector<Box> boxes;

    QStringList texts() const {
        QStringList out;
        for (const Box& box : boxes) out << box.text;
        return out;
    }

  private:
    // Runs every 5 ms and does nothing unless a message box is the active modal widget. The box is
    // noted first, then whileOpen_ runs, and done() comes last because it ends the box's loop. An
    // ASSERT failing inside whileOpen_ returns from that callback only, so the box is still
    // closed.
    void answer() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        boxes.push_back({box->windowTitle(), box->text(), box->detailedText(), box->icon()});
        if (whileOpen_) whileOpen_();
        box->done(QMessageBox::Ok);
    }

    std::function<void()> whileOpen_;
    QTimer timer_;
};

// Blocks for the given time while timers and posted events run as they would in the application's
// main loop.
void runEventsFor(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Sends what is already queued, then lets the loop handle what that brought about, so a test can
// check the form directly afterwards.
void deliverPosted() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// The event must come from new: postEvent() takes ownership and deletes it after delivery. It has
// been delivered when this returns.
void postTrayMessage(TfrmMain& form, int message, std::uintptr_t id, std::intptr_t mouse) {
    QCoreApplication::postEvent(&form, new platform::WindowMessageEvent(message, id, mouse));
    deliverPosted();
}

// QIcon has no equality operator, so icons are compared by their pixels, rendered at one fixed
// size.
QImage picture(const QIcon& icon) {
    return icon.pixmap(32, 32).toImage();
}

// Finds a form whose constructor is still running, when the test's own variable is not usable yet.
// Null when no top-level widget is a TfrmMain.
TfrmMain* formUnderConstruction() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* form = qobject_cast<TfrmMain*>(widget)) return form;
    }
    return nullptr;
}

const QString kCaption = QStringLiteral("Card Quillon Utility Ver. 1.6.1.2");

class FormTest : public ::testing::Test {
  protected:
    // The order of these members matters: registryFile is built from dir, and registry from
    // registryFile. Destruction runs backwards, so the variable is restored before the folder is
    // removed. Each test thus starts with a registry file that does not exist.
    app_testing::TempDir dir;
    std::filesystem::path registryFile = dir.path() / "registry.reg";
    app_testing::ScopedEnv registry{platform::MachineRegistry::kLocationVariable,
                                    registryFile.string()};
};

TEST_F(FormTest, StartUpBuildsTheTrayIconAndContextBeforeReadingTheDataFolder) {
    // A registry that cannot be written shows boxes while the data folder is read; each box
    // runs its own loop, in which the form must already be set up and the timer still held.
    app_testing::writeFile(dir.path() / "plain", "");
    // "plain" is a regular file, so no registry file can be created beneath it. This override
    // hides the fixture's one and is undone first, when the test body ends.
    app_testing::ScopedEnv unwritable(platform::MachineRegistry::kLocationVariable,
                                      (dir.path() / "plain" / "registry.reg").string());
    // Counts the callbacks that reached their end. A failed ASSERT leaves the lambda before the
    // increment, so the comparison with 3 below also shows that every box was checked in full.
    int checked = 0;
    BoxAnswerer answerer([&] {
        TfrmMain* form = formUnderConstruction();
        ASSERT_NE(form, nullptr);
        const QSystemTrayIcon* tray = trayIconFor(form, 0);
        ASSERT_NE(tray, nullptr);
        EXPECT_EQ(tray->toolTip(), "Startup");
        EXPECT_EQ(picture(tray->icon()), picture(form->imgLstMbox.getIcon(0)));
        EXPECT_EQ(form->lblStatus->text(), "Awaiting Cards...");
        EXPECT_TRUE(form->codeBase.initialized());
        EXPECT_FALSE(form->codeBase.openErrorReport);
        EXPECT_EQ(form->codeBase.lockTries, 4);
        EXPECT_EQ(form->windowTitle(), kCaption);
        EXPECT_FALSE(form->tmrQuillon->isActive()) << "a tick could run a pass with no folder";
        ++checked;
    });
    // The boxes open inside this constructor, so the answerer and its callback have to be in place
    // before it.
    TfrmMain form;
    EXPECT_EQ(answerer.texts(), (QStringList{"Trying to Create KeyEx", "Trying to Create KeyEx",
                                             "Trying to Set ValueEx"}));
    EXPECT_EQ(checked, 3);
    for (const auto& box : answerer.boxes) {
        EXPECT_EQ(box.caption, "Registry Error");
        EXPECT_EQ(box.icon, QMessageBox::Critical);
    }

    // The default folder is used although it could not be stored, and the timer that was held
    // during the boxes now runs.
    EXPECT_EQ(form.dataPath, "c:kmdata\\");
    EXPECT_TRUE(form.tmrQuillon->isActive());
    EXPECT_EQ(form.tmrQuillon->interval(), 2000);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.pollState.lastRecNo, 0);
    EXPECT_FALSE(form.pollState.packDone);
}

TEST_F(FormTest, DataFolderComesFromTheRegistryWithOneTrailingBackslash) {
    TfrmMain form;
    EXPECT_EQ(form.dataPath, "c:kmdata\\");  // first start: the default, written back
    struct Case {
        std::string stored;
        std::string dataPath;
    };
    // Registry text doubles each backslash, and the C++ literal doubles it again: "d:\\\\cards" is
    // d:\\cards in the file and d:\cards as the value. A backslash is added only when the value
    // does not end in one. An empty value becomes a lone backslash, not the default. The last two
    // rows mark the length limit: 127 characters are kept, 128 give the default.
    const std::vector<Case> cases = {
        {"d:\\\\cards", "d:\\cards\\"},
        {"d:\\\\cards\\\\", "d:\\cards\\"},
        {"", "\\"},
        {std::string(127, 'p'), std::string(127, 'p') + "\\"},
        {std::string(128, 'p'), "c:kmdata\\"},
    };
    // Expected to stay idle. It is here so that an unexpected box is recorded and fails the check
    // after the loop, instead of blocking the test.
    BoxAnswerer answerer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        app_testing::writeFile(registryFile,
                               "Windows Registry Editor Version 5.00\n\n"
                               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vashtorn\\KM71\\Setup]\n"
                               "\"DataPath\"=\"" +
                                   c.stored + "\"\n");
        form.loadDataPath();
        EXPECT_EQ(form.dataPath, c.dataPath);
    }
    EXPECT_TRUE(answerer.boxes.empty());
}

TEST_F(FormTest, MovesBetweenTheTrayAndTheWindow) {
    TfrmMain form;
    int closedSignals = 0;
    QObject::connect(&form, &TfrmMain::closed, [&] { ++closedSignals; });
    const QImage idle = picture(form.imgLstMbox.getIcon(0));

    // Started: hidden, an icon with the tip "Startup".
    EXPECT_FALSE(form.isVisible());
    ASSERT_NE(trayIconFor(&form, 0), nullptr);
    EXPECT_EQ(trayIconFor(&form, 0)->toolTip(), "Startup");

    // A single left press, another identifier or another message do nothing.
    postTrayMessage(form, 1025, 0, 513);
    // This call and the next keep the mouse value 515 and change one other argument each: the
    // identifier to 1, then the message to 1024. One pair of checks afterwards covers all three
    // calls.
    postTrayMessage(form, 1025, 1, 515);
    postTrayMessage(form, 1024, 0, 515);
    EXPECT_FALSE(form.isVisible());
    EXPECT_NE(trayIconFor(&form, 0), nullptr);

    // A double-click on the icon itself: Shown, centred, and the icon goes.
    auto* tray = const_cast<QSystemTrayIcon*>(trayIconFor(&form, 0));
    // The signal is emitted by hand because the offscreen platform has no tray to click in. The
    // pointer must not be used after this, since showing the form takes the icon away; the checks
    // look it up again.
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    deliverPosted();
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.windowTitle(), kCaption);
    EXPECT_EQ(trayIconFor(&form, 0), nullptr);
    EXPECT_EQ(form.trayIcon, nullptr);
    // Allows 30 pixels for both axes together: 10 across and 20 down passes, 16 and 15 does not.
    const QPoint offCentre = form.frameGeometry().center() - form.screen()->geometry().center();
    EXPECT_LE(offCentre.manhattanLength(), 30) << "not centred on the screen";
    EXPECT_EQ(form.lblStatus->geometry(), QRect(16, 32, 249, 22));
    EXPECT_EQ(form.lblStatus->font().pixelSize(), 19);
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);

    // Minimising: In the tray, with the idle picture and "Awaiting Cards...".
    form.showStatus(2);
    form.setWindowState(Qt::WindowMinimized);
    deliverPosted();
    EXPECT_FALSE(form.isVisible());
    ASSERT_NE(trayIconFor(&form, 0), nullptr);
    // Status 2 was shown just before minimising, so the idle text and picture prove that going to
    // the tray resets them and does not carry the error over.
    EXPECT_EQ(trayIconFor(&form, 0)->toolTip(), "Awaiting Cards...");
    EXPECT_EQ(picture(trayIconFor(&form, 0)->icon()), idle);

    // The right button opens the menu at the cursor: "&Restore", a separator, "&Close".
    QCursor::setPos(200, 150);
    postTrayMessage(form, 1025, 0, 516);
    EXPECT_TRUE(form.sysMnuTray->isVisible());
    EXPECT_EQ(form.sysMnuTray->pos(), QCursor::pos());
    const QList<QAction*> items = form.sysMnuTray->actions();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->text(), "&Restore");
    EXPECT_TRUE(items[1]->isSeparator());
    EXPECT_EQ(items[2]->text(), "&Close");
    form.sysMnuTray->hide();

    // "&Restore": Shown again, restored from minimised.
    form.mnuRestore->trigger();
    deliverPosted();
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.windowState() & Qt::WindowMinimized);
    EXPECT_EQ(trayIconFor(&form, 0), nullptr);

    // The close box: Closed, the context released, no pass after it.
    EXPECT_TRUE(form.close());
    EXPECT_EQ(closedSignals, 1);
    EXPECT_FALSE(form.codeBase.initialized());
    EXPECT_FALSE(form.tmrQuillon->isActive());
}

TEST_F(FormTest, CloseFromTheTrayMenuRemovesTheIcon) {
    TfrmMain form;
    int closedSignals = 0;
    QObject::connect(&form, &TfrmMain::closed, [&] { ++closedSignals; });
    ASSERT_NE(trayIconFor(&form, 0), nullptr);
    // The action is triggered without opening the menu. No events are delivered before the checks,
    // so closing has to finish within this call.
    form.mnuClose->trigger();
    EXPECT_EQ(closedSignals, 1);
    EXPECT_EQ(trayIconFor(&form, 0), nullptr);
    EXPECT_EQ(form.trayIcon, nullptr);
    EXPECT_FALSE(form.codeBase.initialized());
}

TEST_F(FormTest, StatusShowsInTheLabelTheTipAndThePicture) {
    TfrmMain form;
    const std::vector<QImage> pictures = {picture(form.imgLstMbox.getIcon(0)),
                                          picture(form.imgLstMbox.getIcon(1)),
                                          picture(form.imgLstMbox.getIcon(2))};
    // If neighbouring pictures were equal, the comparisons in the loop could pass with the wrong
    // one shown.
    ASSERT_NE(pictures[0], pictures[1]);
    ASSERT_NE(pictures[1], pictures[2]);
    struct Case {
        int status;
        QString text;
        int picture;
    };
    // Statuses 2, 3 and 4 share picture 2, so only the text tells them apart. The closing 0 checks
    // that the display returns from an error to idle.
    const std::vector<Case> cases = {
        {0, "Awaiting Cards...", 0},        {1, "Processing Card...", 1},
        {2, "Error Opening File...", 2},    {3, "Error Locking File...", 2},
        {4, "Problem with CardType...", 2}, {0, "Awaiting Cards...", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        form.showStatus(c.status);
        EXPECT_EQ(form.lblStatus->text(), c.text);
        const QSystemTrayIcon* tray = trayIconFor(&form, 0);
        ASSERT_NE(tray, nullptr);
        EXPECT_EQ(tray->toolTip(), c.text);
        EXPECT_EQ(picture(tray->icon()), pictures[static_cast<std::size_t>(c.picture)]);
    }

    // With the window shown there is no icon: only the label changes.
    form.mnuRestoreClick();
    form.showStatus(3);
    EXPECT_EQ(form.lblStatus->text(), "Error Locking File...");
    EXPECT_EQ(trayIconFor(&form, 0), nullptr);
}

TEST_F(FormTest, TimerTickRunsAPassAndShowsItsStatus) {
    // The label keeps the status text; the tip adds the file and the reason.
    std::filesystem::create_directories(dir.path() / "empty");
    const struct {
        const char* folder;
        const char* tip;
    } cases[] = {
        {"no-such-folder", "Error Opening File... cardquil.dbf: no such folder "},
        {"empty", "Error Opening File... cardquil.dbf: no such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        TfrmMain form;
        form.dataPath = (dir.path() / c.folder).string() + "\\";
        form.tmrQuillonTimer();
        EXPECT_EQ(form.lblStatus->text(), "Error Opening File...");
        EXPECT_TRUE(trayIconFor(&form, 0)->toolTip().startsWith(c.tip))
            << trayIconFor(&form, 0)->toolTip().toStdString();
        EXPECT_EQ(picture(trayIconFor(&form, 0)->icon()), picture(form.imgLstMbox.getIcon(2)));
        EXPECT_TRUE(form.tmrQuillon->isActive()) << "the pass switches the timer on again";
    }
}

// While another instance holds the data folder every pass shows "Error Locking File..." and
// touches nothing; the first pass after it lets go takes the folder over.
TEST_F(FormTest, PassesWaitWhileAnotherInstanceServesTheFolder) {
    TfrmMain form;
    store::Code4 code;
    store::code4init(code);
    ASSERT_EQ(
        store::createTable(
            code, (dir.path() / "cardquil").string(),
            {store::FieldInfo{"COMMAND", 'C', 0, 1}, store::FieldInfo{"STRT_DATE", 'D', 0, 8}}, {}),
        0);
    form.dataPath = dir.path().string() + "/";
    auto other = std::make_unique<processing::InstanceHold>(
        processing::InstanceHold::tryAcquire(form.dataPath, "card-quillon"));
    ASSERT_TRUE(other->held());
    const std::filesystem::path published = processing::servingStatusFile(form.dataPath);
    for (int pass = 0; pass < 2; ++pass) {
        form.tmrQuillonTimer();
        EXPECT_EQ(form.lblStatus->text(), "Error Locking File...");
        EXPECT_EQ(trayIconFor(&form, 0)->toolTip(), "Error Locking File...");
    }
    // The status file is the holder's to publish: a waiting instance writes none.
    EXPECT_FALSE(std::filesystem::exists(published));
    other.reset();
    form.tmrQuillonTimer();
    EXPECT_EQ(form.lblStatus->text(), "Awaiting Cards...");
    EXPECT_TRUE(form.pollState.hold.held());
    const auto serving = processing::parseServingStatus(app_testing::readFile(published));
    ASSERT_TRUE(serving);
    EXPECT_EQ(serving->program, "card-quillon");
    EXPECT_EQ(serving->stopped, 0);
    // A clean end is published, so that cardq status tells it from a hang.
    form.FormClose();
    const auto ended = processing::parseServingStatus(app_testing::readFile(published));
    ASSERT_TRUE(ended);
    EXPECT_NE(ended->stopped, 0);
}

TEST_F(FormTest, KitErrorsAndExceptionsAreShownInModalBoxes) {
    TfrmMain form;
    app_testing::writeFile(dir.path() / "junk.dbf", "not a table at all");
    {
        // This answerer has its own scope so that its timer is gone before the second one starts;
        // otherwise either of them might take the next box. The table is named without its
        // extension, and junk.dbf is found.
        BoxAnswerer answerer;
        EXPECT_EQ(store::d4open(form.codeBase, (dir.path() / "junk").string()), nullptr);
        ASSERT_EQ(answerer.boxes.size(), 1u);
        EXPECT_EQ(answerer.boxes[0].caption, "CODEBASE ERROR");
        EXPECT_EQ(answerer.boxes[0].icon, QMessageBox::Critical);
        EXPECT_TRUE(answerer.boxes[0].text.contains("File is not a Data File"))
            << answerer.boxes[0].text.toStdString();
        EXPECT_FALSE(answerer.boxes[0].text.contains('\r'));
    }

    // An exception out of a handler is shown and the loop goes on with the next event.
    BoxAnswerer answerer;
    bool carriedOn = false;
    // Both timers fire inside runEventsFor(): the first throws out of its handler, and the second
    // can set carriedOn only if the loop survived. The 200 ms leave room for the box to be
    // answered.
    QTimer::singleShot(0, [] { throw std::runtime_error("the handler failed"); });
    QTimer::singleShot(20, [&] { carriedOn = true; });
    runEventsFor(200);
    ASSERT_EQ(answerer.boxes.size(), 1u);
    // The trailing space is part of the expected caption.
    EXPECT_EQ(answerer.boxes[0].caption, "Card Quillon ");
    EXPECT_EQ(answerer.boxes[0].text, "the handler failed");
    EXPECT_TRUE(carriedOn);
}

}  // namespace
