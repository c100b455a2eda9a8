// The main window's shell: start-up in its fixed order, shut-down, the tab
// operations and the panel fitting.

#include "updatesdialog.h"

#include "analyticsacceptdialog.h"
#include "apiconfiguration.h"
#include "apihighqualitymodedialog.h"
#include "audiophasecontroldialog.h"
#include "configfreqchannelsdialog.h"
#include "configuration.h"
#include "fancontroldialog.h"
#include "gen2pairinstructionsdialog.h"
#include "gen3pairinstructionsdialog.h"
#include "highqualitymodedialog.h"
#include "osdnamedialog.h"
#include "ostraconfiguration.h"
#include "presetseditdialog.h"
#include "uplinkmodedialog.h"
#include "devicewords.h"
#include "firmwarepackageinfo.h"
#include "formindexes.h"
#include "googleanalytics.h"
#include "headerfont.h"
#include "originalpylomodelselectdialog.h"
#include "originapyloresetlupdatedialog.h"
#include "reconnectusbcabledialog.h"
#include "selectpylomodeldialog.h"
#include "ui_updatesdialog.h"
#include "upgraderows.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileSystemWatcher>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <utility>

namespace {

// QProgressDialog hides itself on a frame close or Escape, whatever it shows. Here
// both do what the dialog's Cancel button does, and the busy form, which has no
// button, ignores them: it stays up until the worker answers.
class ProgressDialogCloseGuard : public QObject
{
public:
    explicit ProgressDialogCloseGuard(QProgressDialog* dialog)
        : QObject(dialog)
        , m_dialog(dialog)
    {
        dialog->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_dialog)
            return false;
        const bool close = event->type() == QEvent::Close;
        const bool escape = event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape;
        if (!close && !escape)
            return false;
        event->setAccepted(escape);  // a refused close keeps the dialog up
        QPushButton* cancel = m_dialog->findChild<QPushButton*>();
        // After the close event has been handled: the cancel may restyle the dialog.
        if (cancel && cancel->isVisible() && cancel->isEnabled())
            QTimer::singleShot(0, cancel, &QPushButton::click);
        return true;
    }

private:
    QProgressDialog* m_dialog;
};

// Keeps the user's input from a window while `dialog` stands over it shown without
// modality, as modality would; the window's close, and every other window, still get
// theirs. A window that a modal dialog blocks is never told of its close at all. The
// application's events pass the shield only while it stands.
class InputShield : public QObject
{
public:
    InputShield(QWidget* window, QWidget* dialog)
        : QObject(dialog)
        , m_window(window)
        , m_dialog(dialog)
    {
        dialog->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_dialog && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
            if (event->type() == QEvent::Show && m_dialog->windowModality() == Qt::NonModal)
                qApp->installEventFilter(this);
            else
                qApp->removeEventFilter(this);
            return false;
        }
        if (!isInput(event->type()) || !m_dialog->isVisible() || m_dialog->windowModality() != Qt::NonModal)
            return false;
        if (watched->isWidgetType())
            return static_cast<QWidget*>(watched)->window() == m_window;
        return watched->isWindowType() && watched == m_window->windowHandle();
    }

private:
    static bool isInput(QEvent::Type type)
    {
        switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride:
        case QEvent::ContextMenu:
        case QEvent::InputMethod:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease:
        case QEvent::Gesture:
        case QEvent::NativeGesture:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            return true;
        default:
            return false;
        }
    }

    QWidget* m_window;
    QWidget* m_dialog;
};

// Runs an action once, when a widget is first shown; it goes with its owner.
class OnFirstShow : public QObject
{
public:
    OnFirstShow(QWidget* watched, QObject* owner, std::function<void()> action)
        : QObject(owner)
        , m_watched(watched)
        , m_action(std::move(action))
    {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_watched && event->type() == QEvent::Show) {
            m_watched->removeEventFilter(this);
            m_action();
            deleteLater();
        }
        return false;
    }

private:
    QWidget* m_watched;
    std::function<void()> m_action;
};

// The pairing pages' pictures: a start shows none of them, and decoding them all would
// cost it time and keep the images in memory.
struct PagePicture {
    QLabel* Ui_updatesdialog::*label;
    const char* resource;
};
constexpr PagePicture kPagePictures[] = {
    {&Ui_updatesdialog::txPairSdiImageLabel, ":/myresources/Images/sdi_rx_pairing.png"},
    {&Ui_updatesdialog::txPairHdmiImageLabel, ":/myresources/Images/hdmi_rx_pairing.png"},
    {&Ui_updatesdialog::txPairHdmiImageLabel_2, ":/myresources/Images/sdi_2k_tx_pairing.png"},
    {&Ui_updatesdialog::txPairHdmiImageLabel_5, ":/myresources/Images/sdi_hdmi_3rdgen_tx_pairing.png"},
};

QString readResource(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

} // namespace

updatesdialog::updatesdialog(QWidget* parent)
    : updatesdialog(UpdatesDialogEnvironment(), parent)
{
}

updatesdialog::updatesdialog(const UpdatesDialogEnvironment& environment, QWidget* parent)
    : QDialog(parent)
{
    construct(environment);
}

void updatesdialog::construct(const UpdatesDialogEnvironment& environment)
{
    Q_INIT_RESOURCE(myresources);
    Q_INIT_RESOURCE(images);

    // Title, minimise and close, no maximise. Set before the form is built: set after,
    // they would make the window again and polish each of its widgets a second time.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint
                   | Qt::CustomizeWindowHint);
    ui = std::make_unique<Ui_updatesdialog>();
    ui->setupUi(this);
    lastCommsMode = 0;
    m_defaultLutFolder = environment.defaultLutFolder;

    ui->warningStatusLabel->clear();
    ui->pyloManageUpdateBtn->hide();
    layOutLoadButtons();
    brandWindow();

    // Each dialog is made the first time it is used; the reset dialog's connection with it.
    resetUpdateDialog.onMade([this](OriginaPyloResetlUpdateDialog* dialog) {
        connect(dialog, &OriginaPyloResetlUpdateDialog::cancelUpgrade, this, &updatesdialog::cancelUpgrade);
    });
    analyticsDialog = new analyticsacceptDialog(this);
    analytics = new googleAnalytics(this);

    setUpPages();
    setUpColourPresets();
    setUpProgressDialogs();
    // Package and image files are read aside: a file system that stops answering holds
    // no part of the window.
    m_fileReader = new FileReader(environment.readFile, this);
    connect(m_fileReader, &FileReader::finished, this, &updatesdialog::fileReadEnded);
    m_startReadBound = environment.startReadBound ? environment.startReadBound : FileReadBoundStarter(startTimerBound);

    progressTimer = new QTimer(this);
    connect(progressTimer, &QTimer::timeout, this, &updatesdialog::onTimerTimeout);
    connect(&downloadManager, &DownloadManager::signalDownloadFinished, this, &updatesdialog::downloadFinished);
    connect(&downloadManager, &DownloadManager::signalDownloadProgress, this, &updatesdialog::downloadProgess);

    startWorker(environment.comms);

    connect(analytics, &googleAnalytics::sendDebugOutput, this, &updatesdialog::receiveDebugOutput);
    connectTraceLines();
    connect(ui->pyloOptionsTabs, &QTabWidget::currentChanged, this, &updatesdialog::mainTabSelected);

    showNoUnitControls();

    holdStartUpCheck();

    cameraWindow = nullptr;
    ui->openPlayerBtn->hide();

    applyAnalyticsConsent();
}

void updatesdialog::setUpPages()
{
    showScreenControlsTab(false);
    showLogsTab(false);
    ui->unpairAllButton->hide();
    ui->unpairAllButton_ThirdGen->hide();
    ui->rxPairingInstructionsLabel_unpairAll->hide();
    setWindowTitle(QStringLiteral("Fernwheel"));
    ui->pairingStackedWidget->setCurrentIndex(PairingPage::NoUnit);
    showColorProcessingTab(false);

    buildUpgradeTable();
    buildWiredPairingTable();
    for (const PagePicture& picture : kPagePictures) {
        QLabel* label = ui.get()->*picture.label;
        new OnFirstShow(label, label, [label, resource = picture.resource] {
            label->setPixmap(QPixmap(QLatin1String(resource)));
        });
    }
}

void updatesdialog::setUpColourPresets()
{
    setUpPresetTable();
    setPresetButtonState(PresetButtonState::Initial);
    lutFileWatcher = new QFileSystemWatcher(this);
    connect(lutFileWatcher, &QFileSystemWatcher::fileChanged, this, &updatesdialog::LUTFileChanged);
    ui->loadLutGroupBox->hide();
    ui->editPresetsGroupBox->hide();
    ui->controlLutGroupBox->hide();
    ui->colorProcessingLabel->show();
}

// Made once the form and its style sheet stand: made before, each would size itself
// in a font it never shows.
void updatesdialog::setUpProgressDialogs()
{
    progressDialog = new QProgressDialog(QString(), tr("Cancel"), 0, 100, this);
    pairingProgressDialog = new QProgressDialog(QString(), tr("Cancel"), 0, 100, this);
    for (QProgressDialog* dialog : {progressDialog, pairingProgressDialog}) {
        dialog->setMinimumWidth(420);
        dialog->setAutoClose(false);
        dialog->setAutoReset(false);
        dialog->setWindowModality(Qt::WindowModal);
        auto* bar = new QProgressBar(dialog);
        dialog->setBar(bar);
        (dialog == progressDialog ? progressBar : pairingProgressBar) = bar;
        dialog->setMinimumDuration(0);
        dialog->reset();
        dialog->hide();
    }
    new ProgressDialogCloseGuard(progressDialog);
    new ProgressDialogCloseGuard(pairingProgressDialog);
    new InputShield(this, progressDialog);
    connect(pairingProgressDialog, &QProgressDialog::canceled, this, &updatesdialog::cancelWiredPairing);
}

// The note of a file read that takes a while, made the first time one does: an endless
// bar and a Cancel, which the close button and Escape press as well.
QProgressDialog* updatesdialog::fileReadNote()
{
    if (m_fileReadNote)
        return m_fileReadNote;
    auto* note = new QProgressDialog(QString(), tr("Cancel"), 0, 0, this);
    note->setObjectName(QStringLiteral("fileReadNote"));
    note->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    note->setMinimumWidth(420);
    note->setAutoClose(false);
    note->setAutoReset(false);
    note->setWindowModality(Qt::WindowModal);
    auto* bar = new QProgressBar(note);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    note->setBar(bar);
    note->setMinimumDuration(0);
    note->reset();
    note->hide();
    new ProgressDialogCloseGuard(note);
    connect(note, &QProgressDialog::canceled, this, [this] {
        // A press the guard passes on after the read has ended is for nothing.
        if (m_fileReader->busy())
            fileReadEnded({FileRead::Cancelled, {}, -1});
    });
    m_fileReadNote = note;
    return note;
}

// The worker on a thread of its own, which its start asks for.
void updatesdialog::startWorker(const PyloCommsEnvironment& environment)
{
    workerThread = std::make_unique<QThread>();
    comms = std::make_unique<PyloCommsThread>(environment);
    commsThreadInstance = comms.get();
    comms->moveToThread(workerThread.get());
    comms->setPresetImage(&presetFlashImage);
    comms->setPairingDevices(&connectedDevices);

    connect(comms.get(), &PyloCommsThread::threadStartRequested, workerThread.get(), [this] { workerThread->start(); });
    connect(workerThread.get(), &QThread::started, comms.get(), &PyloCommsThread::threadTask);
    connect(comms.get(), &PyloCommsThread::threadStopped, workerThread.get(), &QThread::quit, Qt::DirectConnection);
    connect(comms.get(), &PyloCommsThread::connectionChange, this, &updatesdialog::connectionChanged);
    connect(comms.get(), &PyloCommsThread::deviceInfoChanged, this, &updatesdialog::deviceInfoChanged);
    connect(comms.get(), &PyloCommsThread::setFinished, this, &updatesdialog::setFinished);
    // After the dispatcher: a file change held during an upload goes out once it is answered.
    connect(comms.get(), &PyloCommsThread::setFinished, this, &updatesdialog::lutUploadAnswered);
    connect(comms.get(), &PyloCommsThread::upgradeProgess, this, &updatesdialog::upgradeProgess);
    // The component bit is widened on the way.
    connect(comms.get(), &PyloCommsThread::upgradeFinished, this, &updatesdialog::upgradeFinished);
    connect(comms.get(), &PyloCommsThread::upgradeProgressByTimer, this, &updatesdialog::upgradeProgressByTimer);
    connect(comms.get(), &PyloCommsThread::upgradeStepFailed, this,
            [this](int fileId, const QString& failure) { m_upgradeStepFailures.insert(fileId, failure); });
    connect(comms.get(), &PyloCommsThread::settingStepFailed, this,
            [this](qlonglong bit, const QString& failure) { m_settingStepFailures.insert(bit, failure); });
    connect(comms.get(), &PyloCommsThread::settingRefusedForUnit, this,
            [this](qlonglong bit) { m_settingsRefusedForUnit.insert(bit); });
    connect(comms.get(), &PyloCommsThread::wiredPairingStatus, this, &updatesdialog::wiredPairingStatus);
    connect(comms.get(), &PyloCommsThread::sendCmdResponse, this, &updatesdialog::onReplyWrite);
    // Before the start: the worker's first line may come at once.
    connect(comms.get(), &PyloCommsThread::sendDebugOutput, this, &updatesdialog::receiveDebugOutput);
    connect(comms.get(), &PyloCommsThread::sendDebugOutput, this, [this](const QString& line) { noteTextUnpairLine(line); });

    comms->startThread();
}

void updatesdialog::showNoUnitControls()
{
    updateDeviceVersionsDisplay();
    updateUpgradeComponentsDisplay();
    showSelectModelOption(false);
    for (const SettingButton& row : settingButtons()) {
        if (!row.staysWithoutUnit)
            (ui.get()->*row.button)->hide();
    }
    fitSettingsGroupBox();
}

// The choice saved before, or the question once the window is on screen.
void updatesdialog::applyAnalyticsConsent()
{
    bool enabled = false;
    if (loadEnableAnalytics(enabled)) {
        analyticsDialog->enabled = enabled;
        if (enabled)
            analytics->replayCacheFile();
    } else {
        // Shown before the window is on screen, the dialog would make the window's native
        // window early, and a window manager that meets the dialog first may never learn
        // that it belongs to the window: the window goes over it and takes no clicks.
        QDialog* dialog = analyticsDialog;
        new OnFirstShow(this, dialog, [dialog] {
            // After the show has mapped the window.
            QTimer::singleShot(0, dialog, &QDialog::show);
        });
    }
}

updatesdialog::~updatesdialog()
{
    comms->stopThread();
    workerThread->wait();
    takeQueuedTraceLines();
    workerThread.reset();
    comms.reset();
    ui.reset();
    traceLogStream.flush();
}

// The start-up check waits for this: the window reaches the screen first.
void updatesdialog::paintEvent(QPaintEvent* event)
{
    QDialog::paintEvent(event);
    if (m_firstPaintDone)
        return;
    m_firstPaintDone = true;
    // Once this paint has been flushed.
    QMetaObject::invokeMethod(&downloadManager, &DownloadManager::sendHeld, Qt::QueuedConnection);
}

// A dialog's Escape rejects it, which for this window ends the program with its logs.
void updatesdialog::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Cancel)) {
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}

// A unit left halfway through a component's write may need the upgrade again, and a
// result still to come would be lost.
void updatesdialog::closeEvent(QCloseEvent* event)
{
    if (!mayCloseDuringUpgrade()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// The shared dialog takes its form here, hidden by the change, and the caller shows it.
// While a batch runs it stands over the window without modality, so that the window's
// own close still reaches the window and asks first; the shield keeps the rest of the
// window from input meanwhile.
void updatesdialog::setSharedDialogFlags(Qt::WindowFlags flags)
{
    progressDialog->setWindowFlags(flags);
    progressDialog->setWindowModality(m_upgradeRunning ? Qt::NonModal : Qt::WindowModal);
}

// Spreads the two load buttons of each upgrade page over the place of the hidden
// model selector beside them.
void updatesdialog::layOutLoadButtons()
{
    auto spread = [](QWidget* check, QWidget* load, QWidget* leftMost) {
        const int left = leftMost->geometry().left();
        const int width = load->geometry().right() - left;
        const int w = (width - 8) / 2;
        check->setGeometry(left, check->y(), w, check->height());
        load->setGeometry(left + (width + 8) / 2, load->y(), w, load->height());
    };
    spread(ui->checkUpdatesBtn, ui->updateFromFileBtn, ui->s2_modelComboBox);
    spread(ui->s1_checkUpdatesBtn, ui->s1_updateFromFileBtn, ui->s1_modelComboBox);
}

void updatesdialog::brandWindow()
{
    const QString version = readResource(QStringLiteral(":/myresources/VERSION_VIREO"));
    const QStringList parts = version.split(QLatin1Char('.'));
    QString shown = parts.value(0);
    if (parts.size() > 1)
        shown += QLatin1Char('.') + parts.at(1);
    if (parts.size() > 2)
        shown += QLatin1Char('.') + parts.at(2);
    ui->aboutVersionLabel->setText(shown);
    ui->aboutGroupBox->setTitle(QStringLiteral("Fernwheel Info"));
    const QPixmap logo(QStringLiteral(":/myresources/vireo_logo.png"));
    if (!logo.isNull()) {
        ui->pyloLogoLabel->setPixmap(logo.scaled(ui->pyloLogoLabel->size(), Qt::KeepAspectRatio, Qt::FastTransformation));
        ui->pyloLogoLabel->setAlignment(Qt::AlignHCenter | (ui->pyloLogoLabel->alignment() & Qt::AlignVertical_Mask));
    }
    ui->s1_modelComboBox->hide();
    ui->s2_modelComboBox->hide();
    ui->internalUseStatusLabel->hide();
    ui->licenseTextBrowser->setPlainText(readResource(QStringLiteral(":/myresources/LICENSE.TXT")));
}

void updatesdialog::buildUpgradeTable()
{
    QTableWidget* table = ui->tableWidget;
    // The form's rows are the components'.
    table->setRowCount(UpgradeRowCount);
    table->verticalHeader()->setFixedWidth(80);
    for (int column = UpgradeTable::NameColumn; column <= UpgradeTable::NewVersionColumn; ++column)
        table->setColumnWidth(column, 115);
    table->setColumnWidth(UpgradeTable::UpgradeColumn, 80);
    table->horizontalHeader()->setFixedHeight(25);
    for (int row = 0; row < UpgradeRowCount; ++row)
        table->setRowHeight(row, 24);
    QFont bold = table->horizontalHeader()->font();
    bold.setWeight(75);
    setHeaderFont(table->horizontalHeader(), bold);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);

    QFont italic = bold;
    italic.setItalic(true);
    for (const UpgradeComponent& c : UpgradeComponents) {
        UpgradeTableRow& row = upgradeRows[c.row];
        makeTableItemCell(c.tableRow, UpgradeTable::NameColumn, &row.name);
        row.name->setData(Qt::FontRole, italic);
        row.name->setData(Qt::BackgroundRole, QColor(0, 0, 0, 15));
        row.name->setText(QLatin1String(c.name) + QLatin1Char(':'));
        makeTableItemCell(c.tableRow, UpgradeTable::CurrentVersionColumn, &row.currentVersion);
        makeTableItemCell(c.tableRow, UpgradeTable::NewVersionColumn, &row.newVersion);
        // Only what can be requested has an "Upgrade?" box.
        if (c.request)
            makeTableCheckBoxCell(c.tableRow, UpgradeTable::UpgradeColumn, &row.upgrade);
        makeTableProgressCell(c.tableRow, UpgradeTable::ProgressColumn, &row.progress);
        table->hideRow(c.tableRow);
    }
    table->setTabKeyNavigation(false);
    table->setFocusPolicy(Qt::NoFocus);
    table->setSelectionMode(QAbstractItemView::NoSelection);

    // Tab order: the two load buttons, the boxes in table order, then Upgrade.
    QList<QWidget*> order{ui->checkUpdatesBtn, ui->updateFromFileBtn};
    for (UpgradeRowIndex row : UpgradeRowsInTableOrder) {
        if (upgradeRows[row].upgrade)
            order.append(upgradeRows[row].upgrade);
    }
    order.append(ui->upgradeBtn);
    for (int i = 0; i + 1 < order.size(); ++i)
        setTabOrder(order.at(i), order.at(i + 1));
}

void updatesdialog::buildWiredPairingTable()
{
    QTableWidget* table = ui->connectedDevicesTableWidget;
    table->horizontalHeader()->setFixedHeight(25);
    QFont font = table->font();
    font.setBold(true);
    font.setItalic(true);
    setHeaderFont(table->horizontalHeader(), font);
    const int widths[] = {160, 100, 120, 60, 100};
    for (int column = 0; column < 5; ++column)
        table->setColumnWidth(column, widths[column]);
    table->setTabKeyNavigation(false);
    table->setFocusPolicy(Qt::NoFocus);
    table->setSelectionMode(QAbstractItemView::NoSelection);
}

// ---- tabs ----

void updatesdialog::showTab(const QString& title, QWidget* page, int index, bool show)
{
    QTabWidget* tabs = ui->pyloOptionsTabs;
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == title) {
            if (!show)
                tabs->removeTab(i);
            return;
        }
    }
    if (show)
        tabs->insertTab(qMin(index, tabs->count()), page, title);
}

void updatesdialog::showScreenControlsTab(bool show)
{
    showTab(QStringLiteral("Screen Controls"), ui->screenControlsTab, MainTab::ScreenControlsInsert, show);
}

void updatesdialog::showLogsTab(bool show)
{
    showTab(QStringLiteral("Logs"), ui->logsTab, MainTab::LogsInsert, show);
}

void updatesdialog::showColorProcessingTab(bool show)
{
    showTab(QStringLiteral("Color Processing"), ui->colorProcessingTab, MainTab::ColorProcessingInsert, show);
}

void updatesdialog::showSettingsTab(bool show)
{
    showTab(QStringLiteral("Settings"), ui->settingsTab, MainTab::SettingsInsert, show);
}

void updatesdialog::showPairingTab(bool show)
{
    showTab(QStringLiteral("Pairing"), ui->pairingTab, MainTab::PairingInsert, show);
}

void updatesdialog::showSelectModelOption(bool isShown)
{
    ui->origPyloComboBox->setVisible(isShown);
    ui->pyloInfoGroupBox->setTitle(isShown ? QStringLiteral("Select Vantrel Model Type:")
                                           : QStringLiteral("Device Type:"));
    for (QWidget* w : {static_cast<QWidget*>(ui->deviceTypeLabel), static_cast<QWidget*>(ui->deviceTypeTitleLabel),
                       static_cast<QWidget*>(ui->serialNumLabel), static_cast<QWidget*>(ui->serialNumTitleLabel)})
        w->setVisible(!isShown);
}

void updatesdialog::fitSettingsGroupBox()
{
    int largestTop = -1;
    for (const SettingButton& row : settingButtons()) {
        const QWidget* button = ui.get()->*row.button;
        if (button->isVisible())
            largestTop = qMax(largestTop, button->geometry().top());
    }
    // Nothing on screen to fit to; the box is fitted again when the tab shows.
    if (largestTop < 0)
        return;
    QRect box = ui->settingsGroupBox->geometry();
    box.setBottom(box.top() + largestTop + 83);
    ui->settingsGroupBox->setGeometry(box);
}

void updatesdialog::mainTabSelected()
{
    if (ui->pyloOptionsTabs->currentIndex() == MainTab::Settings)
        fitSettingsGroupBox();
}

void updatesdialog::on_openPlayerBtn_clicked()
{
    // No player window in this edition: its button stays hidden, and the program does
    // not link the player, so Qt Multimedia is not loaded at every start.
}

void updatesdialog::on_pyloOptionsTabs_currentChanged(int index)
{
    if (!analytics)
        return;
    analytics->replaying = false;
    analytics->resetEvent();
    analytics->currentEvent.category = QStringLiteral("Top Level Info");
    analytics->currentEvent.action = QStringLiteral("Active Tab");
    analytics->currentEvent.label = ui->pyloOptionsTabs->tabText(index);
    if (analyticsDialog && analyticsDialog->enabled)
        analytics->sendEvent(analytics->currentEvent);
}

void updatesdialog::makeEveryDialog()
{
    lazyDialogs.makeAll();
}

PresetsEditDialog* updatesdialog::presetsDialog() const
{
    return presetsEditDialog.use();
}

void updatesdialog::on_aboutDiagnosticsBtn_clicked()
{
    analyticsDialog->show();
}


