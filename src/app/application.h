// The application object: the process-wide Qt application, titled "Card Quillon ", with the
// boxes through which failures are shown installed. An exception that escapes an event
// handler is shown in the exception box and the event loop carries on. The application does
// not end when its last window closes (the utility lives in the notification area); closing
// the main form ends it.
#pragma once

#include <QApplication>

class TQuillonApplication : public QApplication {
  public:
    TQuillonApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};
