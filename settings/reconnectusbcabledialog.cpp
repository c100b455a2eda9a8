/*
 * Builds a fixed-size instruction dialog in code, without a form. It has no button, so it stays
 * until the calling code closes it or the user dismisses the window.
 */
#include "reconnectusbcabledialog.h"

#include <QGroupBox>
#include <QLabel>

reconnectUSBcableDialog::reconnectUSBcableDialog(QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(tr("User Action Required"));
    setFixedSize(352, 141);

    // The box belongs to the dialog and the label to the box, so Qt deletes both with the dialog.
    auto* box = new QGroupBox(QString(), this);
    box->setObjectName(QStringLiteral("ActionGroupBox"));
    box->setGeometry(20, 20, 311, 101);
    box->setStyleSheet(QStringLiteral("font: 14px \"Arial\";"));

    auto* label = new QLabel(box);
    label->setObjectName(QStringLiteral("InstructionsLabel"));
    label->setGeometry(20, 0, 281, 101);
    // The box's style sheet also reaches its children; this one overrides its 14px font for the
    // label.
    label->setStyleSheet(QStringLiteral("font: 12px \"Arial\";"));
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    label->setText(tr("<html><head/><body><p><span style=\"font-weight:600;\">Step 1:</span><br/>"
                      "&nbsp;&nbsp;*Disconnect the USB cable attached to the device.</p>"
                      "<p><span style=\"font-weight:600;\">Step 2:</span><br/>"
                      "&nbsp;&nbsp;*Reconnect the USB cable attached to the device.</p></body></html>"));
}
