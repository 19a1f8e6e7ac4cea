/*
 * The three public functions all end in showErrorBox, which reads the text as Latin-1, tidies its
 * line ends and blocks in exec until the box is dismissed.
 */
#include "app/message_boxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

namespace {

QString fromAnsi(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

void showErrorBox(std::string_view caption, std::string_view text, std::string_view detail) {
    QString body = fromAnsi(text);
    // Done before the chopping, which looks for LF alone and would stop at a CR: "a\r\nb\r\n"
    // becomes "a\nb\n", then "a\nb".
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    while (body.endsWith(u'\n')) body.chop(1);
    QMessageBox box(QMessageBox::Critical, fromAnsi(caption), body, QMessageBox::Ok);
    if (!detail.empty()) box.setDetailedText(fromAnsi(detail));
    box.exec();
}

}  // namespace

void showRegistryErrorBox(std::string_view caption, std::string_view text,
                          std::string_view detail) {
    showErrorBox(caption, text, detail);
}

void showKitErrorBox(std::string_view title, std::string_view text) {
    showErrorBox(title, text, {});
}

void showExceptionBox(std::string_view message) {
    showErrorBox(kApplicationTitle, message, {});
}
