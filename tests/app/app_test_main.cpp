// The form and tray tests run in the application object of the utility, on Qt's offscreen
// platform: they need no display.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QString>

#include "app/application.h"

namespace {

// The offscreen platform says what it cannot do (raise a window, grab the keyboard, find a
// system tray); those notes are not test results, everything else is kept.
void dropOffscreenNotes(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (text.startsWith(QStringLiteral("This plugin does not support")) ||
        text.contains(QStringLiteral("systemTrayWindowChanged"))) {
        return;
    }
    qt_message_output(type, context, text);
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    qInstallMessageHandler(dropOffscreenNotes);
    TQuillonApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
