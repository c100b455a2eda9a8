// The status log and the trace capture of the Logs tab.

#include "updatesdialog.h"

#include "appsettings.h"
#include "devicewords.h"
#include "ui_updatesdialog.h"
#include "applog.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QProgressBar>
#include <QTextCursor>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

constexpr int StatusLogCap = 10000;
constexpr int TraceViewCap = 2000;
// The browser is set at most this often.
constexpr int TraceViewUpdateMs = 100;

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

// The browser's document breaks a block at CR, CR LF, the Unicode line and paragraph
// separators and the frame marks, and its plain text reads them as LF and a no-break
// space as a space. Each trace line once went through the browser before the next was
// capped, so the queued text is read the same way.
bool changesInBrowser(QChar c)
{
    switch (c.unicode()) {
    case '\r':
    case QChar::Nbsp:
    case QChar::LineSeparator:
    case QChar::ParagraphSeparator:
    case 0xFDD0:  // QTextBeginningOfFrame
    case 0xFDD1:  // QTextEndOfFrame
        return true;
    default:
        return false;
    }
}

bool changesInBrowser(const QString& text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return changesInBrowser(c); });
}

QString asBrowserPlainText(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (!changesInBrowser(c))
            out += c;
        else if (c == QChar::Nbsp)
            out += QLatin1Char(' ');
        else if (c != QLatin1Char('\r') || i + 1 == text.size() || text.at(i + 1) != QLatin1Char('\n'))
            out += QLatin1Char('\n');
    }
    return out;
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
    qCDebug(lcTrace).noquote() << line;
    if (!traceLogFile.fileName().isEmpty() && traceLogFile.exists() && traceLogStream.device()) {
        traceLogStream << line << Qt::endl;
        traceLogStream.flush();
    }
    if (ui->traceLogPrintCheckBox->isChecked())
        queueTraceViewLine(line, followEnd);
}

// Laying the browser out again costs far more than the cap, so the lines are capped one
// by one into the text it will hold, and it gets that text once, 100 ms after the first
// line since it was last set. The timer is precise: a coarse one may fire early.
void updatesdialog::queueTraceViewLine(const QString& line, bool followEnd)
{
    if (!m_traceViewFlushQueued) {
        m_traceViewText = ui->logTextBrowser->toPlainText();
        m_traceViewFlushQueued = true;
        QTimer::singleShot(TraceViewUpdateMs, Qt::PreciseTimer, this, [this] { flushTraceView(); });
    }
    m_traceViewText.append(line).append(QLatin1Char('\n'));
    m_traceViewText = capAtLineStart(std::move(m_traceViewText), TraceViewCap);
    if (changesInBrowser(line)) {
        // What came before is read already and ends on a line end, so only what is left
        // of this line needs reading.
        const int from = qMax(0, m_traceViewText.size() - line.size() - 1);
        const QString tail = asBrowserPlainText(QStringView(m_traceViewText).mid(from));
        m_traceViewText.truncate(from);
        m_traceViewText += tail;
    }
    // Setting the text puts the view at the start; only a MAC line moves it to the end.
    m_traceViewFollowEnd = followEnd;
}

void updatesdialog::flushTraceView()
{
    if (!m_traceViewFlushQueued)
        return;
    m_traceViewFlushQueued = false;
    QTextBrowser* view = ui->logTextBrowser;
    view->setPlainText(m_traceViewText);
    // The next batch starts from the browser; a long line's room is given back.
    m_traceViewText = QString();
    if (m_traceViewFollowEnd)
        moveCursorToEnd(view);
}

void updatesdialog::connectTraceLines()
{
    m_traceLineReceiver = new QObject(this);
    connect(comms.get(), &PyloCommsThread::sendAppLogOutput, m_traceLineReceiver,
            [this](const QString& line) { receiveAppLogOutput(line); });
    connect(comms.get(), &PyloCommsThread::sendMacLogOutput, m_traceLineReceiver,
            [this](const QString& line) { receiveMacLogOutput(line); });
}

// Once the worker, and with it the link library's reader, has stopped: the lines it sent
// that the event loop never reached still go to the trace file and the debug log.
void updatesdialog::takeQueuedTraceLines()
{
    QCoreApplication::sendPostedEvents(m_traceLineReceiver, QEvent::MetaCall);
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
    setSharedDialogFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    progressDialog->setWindowTitle(title);
    progressDialog->setLabelText(label);
    progressDialog->setCancelButton(nullptr);
    progressBar->setValue(0);
    progressBar->setMaximum(0);
    progressBar->setTextVisible(false);
    progressDialog->reset();
    progressDialog->show();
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
