// The utility's entry point: no arguments, exit code 0. The main form is built hidden, with
// its icon in the notification area, and the event loop runs until the form is closed.
#include <exception>

#include "app/application.h"
#include "app/main_form.h"
#include "app/message_boxes.h"

int main(int argc, char** argv) {
    // The utility takes no arguments: Qt is given the program's name alone, so that nothing on
    // the command line (-platform, -display, -reverse, ...) changes what it does.
    static char fallbackName[] = "card-quillon";
    char* qtArguments[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallbackName, nullptr};
    int qtArgumentCount = 1;
    TQuillonApplication application(qtArgumentCount, qtArguments);
    try {
        TfrmMain frmMain;
        QObject::connect(&frmMain, &TfrmMain::closed, &application, &QApplication::quit,
                         Qt::QueuedConnection);
        application.exec();
    } catch (const std::exception& e) {
        showExceptionBox(e.what());
    }
    return 0;
}
