// The status log and the trace capture of the Logs tab.

#include "updatesdialog.h"

#include "appsettings.h"
#include "devicewords.h"
#include "ui_updatesdialog.h"

#include <QDebug>
#include <QFileDialog>
#include <QFileInfo>
#include <QProgressBar>
#include <QTextCursor>

namespace {

constexpr int StatusLogCap = 10000;
constexpr int TraceViewCap = 2000;

// Keeps the last `cap` characters, starting at a line start when one remains.
QString capAtLineStart(QString text, int cap)
{
    if (text.size() <= cap)
        return text;
    text.remove(0, text.size() - cap);
    const int newline = text.indexOf(QLatin1Char('\n'));
    if (newline >= 0)
        text.remove(0, newline + 1);
    return text;
}

void moveCursorToEnd(QTextBrowser* browser)
{
    QTextCursor cursor = browser->textCursor();
    cursor.setPosition(qMax(0, browser->document()->characterCount() - 1));
    browser->setTextCursor(cursor);
}

} // namespace

QString capStatusLog(const QString& text)
{
    return capAtLineStart(text, StatusLogCap);
}

void updatesdialog::receiveDebugOutput(QString text)
{
    QTextBrowser* log = ui->debugOutputTextBrowser;
    log->setPlainText(capAtLineStart(log->toPlainText() + text, StatusLogCap));
    moveCursorToEnd(log);
}

void updatesdialog::appendTraceLine(const QString& line, bool followEnd)
{
    qDebug().noquote() << line;
    if (!traceLogFile.fileName().isEmpty() && traceLogFile.exists() && traceLogStream.device()) {
        traceLogStream << line << Qt::endl;
        traceLogStream.flush();
    }
    if (ui->traceLogPrintCheckBox->isChecked()) {
        QTextBrowser* view = ui->logTextBrowser;
        view->setPlainText(capAtLineStart(view->toPlainText() + line + QLatin1Char('\n'), TraceViewCap));
        if (followEnd)
            moveCursorToEnd(view);
    }
}

void updatesdialog::receiveAppLogOutput(QString line)
{
    if (ui->appTraceLogEnableCheckBox->isChecked())
        appendTraceLine(line, false);
}

void updatesdialog::receiveMacLogOutput(QString line)
{
    if (ui->macTraceLogEnableCheckBox->isChecked())
        appendTraceLine(line, true);
}

void updatesdialog::chooseTraceFile(bool app)
{
    QString folder;
    loadPackageFileLocation(folder);
    const QString path = QFileDialog::getOpenFileName(this, tr("Open File"), folder,
                                                      tr("XML Files (*.xml);;All Files (*.*)"));
    if (path.isNull())
        return;
    savePackageFileLocation(QFileInfo(path).absolutePath());
    if (app) {
        comms->setAppTraceFile(path);
        ui->appTraceFilenameLineEdit->setText(path);
    } else {
        comms->setMacTraceFile(path);
        ui->macTraceFilenameLineEdit->setText(path);
    }
}

void updatesdialog::on_appTraceFileBrowseBtn_clicked()
{
    chooseTraceFile(true);
}

void updatesdialog::on_macTraceFileBrowseBtn_clicked()
{
    chooseTraceFile(false);
}

// The shared busy dialog: no close button, no cancel button, an endless bar.
void updatesdialog::showBusyDialog(const QString& title, const QString& label)
{
    progressDialog.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    progressDialog.setWindowTitle(title);
    progressDialog.setLabelText(label);
    progressDialog.setCancelButton(nullptr);
    progressBar->setValue(0);
    progressBar->setMaximum(0);
    progressBar->setTextVisible(false);
    progressDialog.reset();
    progressDialog.show();
}

void updatesdialog::on_traceLogStartBtn_clicked()
{
    showBusyDialog(QStringLiteral("%1 Settings").arg(deviceTitleText), QStringLiteral("Trace Configuration..."));
    tracing = !tracing;
    ui->traceLogStartBtn->setText(tracing ? QStringLiteral("Stop Tracing") : QStringLiteral("Start Tracing"));
    m_traceOffRequested = false;
    comms->requestTraceMode(tracing);
    receiveDebugOutput(QStringLiteral("%1 Settings - applying Trace Mode Setting.\n").arg(deviceTitleText));
}

void updatesdialog::on_traceLevelComboBox_currentIndexChanged(int index)
{
    showBusyDialog(QStringLiteral("%1 Settings").arg(deviceTitleText), QStringLiteral("Applying Trace Level..."));
    comms->requestTraceLevel(char(index));
    receiveDebugOutput(QStringLiteral("%1 Settings - applying new Trace Level Setting.\n").arg(deviceTitleText));
}

void updatesdialog::setTraceLogFile(const QString& path)
{
    traceLogStream.flush();
    traceLogStream.setDevice(nullptr);
    traceLogFile.close();
    traceLogFile.setFileName(path);
    if (traceLogFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        traceLogStream.setDevice(&traceLogFile);
}

void updatesdialog::on_traceLogFileBrowseBtn_clicked()
{
    QString folder;
    loadPackageFileLocation(folder);
    QString path = QFileDialog::getSaveFileName(this, tr("Save as..."), folder, tr("TXT files (*.txt);;All Files (*)"));
    if (path.isEmpty())
        return;
    if (!path.endsWith(QLatin1String(".txt"), Qt::CaseInsensitive))
        path += QLatin1String(".txt");
    savePackageFileLocation(QFileInfo(path).absolutePath());
    ui->traceLogFilenameLineEdit->setText(path);
    setTraceLogFile(path);
}
