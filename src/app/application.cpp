/*
 * Installs the registry box at construction and wraps event delivery, so that a throwing handler
 * ends in a box and a false result.
 */
#include "app/application.h"

#include <exception>

#include "app/message_boxes.h"
#include "platform/registry/registry.h"

TQuillonApplication::TQuillonApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("card-quillon"));
    setDesktopFileName(QStringLiteral("card-quillon"));
    setQuitOnLastWindowClosed(false);
    // Set before the main form is built, because its constructor reads the registry.
    platform::setRegistryErrorBox(showRegistryErrorBox);
}

bool TQuillonApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        showExceptionBox(e.what());
    } catch (...) {
        showExceptionBox("Unknown exception");
    }
    return false;
}
