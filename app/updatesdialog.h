#pragma once

#include "downloadmanager.h"
#include "filereader.h"
#include "lazydialog.h"
#include "presetflash.h"
#include "pylocommsthread.h"
#include "pylomodels.h"
#include "rowview.h"
#include "upgradeplan.h"
#include "upgraderows.h"

// The dialogs made on first use: their list makes each, so each is complete here.
#include "apiconfiguration.h"
#include "apihighqualitymodedialog.h"
#include "audiophasecontroldialog.h"
#include "configfreqchannelsdialog.h"
#include "configuration.h"
#include "fancontroldialog.h"
#include "gen2pairinstructionsdialog.h"
#include "gen3pairinstructionsdialog.h"
#include "highqualitymodedialog.h"
#include "originalpylomodelselectdialog.h"
#include "originapyloresetlupdatedialog.h"
#include "osdnamedialog.h"
#include "ostraconfiguration.h"
#include "presetseditdialog.h"
#include "reconnectusbcabledialog.h"
#include "selectpylomodeldialog.h"
#include "uplinkmodedialog.h"

#include <QDialog>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QList>
#include <QPointer>
#include <QProgressDialog>
#include <QTextStream>

#include <memory>

class QCheckBox;
class QFileSystemWatcher;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTableWidgetItem;
class QTreeWidgetItem;
class QTcpServer;
class QThread;
class QTimer;
class Camera;
class QTemporaryFile;
class analyticsacceptDialog;
class googleAnalytics;
class Ui_updatesdialog;

// The widgets of one upgrade-table row.
struct UpgradeTableRow {
    QTableWidgetItem* name = nullptr;
    QTableWidgetItem* currentVersion = nullptr;
    QTableWidgetItem* newVersion = nullptr;
    QCheckBox* upgrade = nullptr;  // none in the row of a component without a request
    QProgressBar* progress = nullptr;
};

// The widgets of one wired-pairing table row.
struct WiredPairingRow {
    QTableWidgetItem* model = nullptr;
    QTableWidgetItem* serial = nullptr;
    QTableWidgetItem* region = nullptr;
    QCheckBox* pair = nullptr;
    QProgressBar* progress = nullptr;
};

// Where the worker and the window meet it can be told how to reach the unit.
struct UpdatesDialogEnvironment {
    PyloCommsEnvironment comms;
    QString defaultLutFolder;  // empty: found from the program's folder
    FileReadFunction readFile;             // null: the file system's
    FileReadBoundStarter startReadBound;   // null: real time
};

class updatesdialog : public QDialog
{
    Q_OBJECT

public:
    explicit updatesdialog(QWidget* parent = nullptr);
    updatesdialog(const UpdatesDialogEnvironment& environment, QWidget* parent);
    ~updatesdialog() override;

    void showScreenControlsTab(bool show);
    void showLogsTab(bool show);
    void showColorProcessingTab(bool show);
    void showSettingsTab(bool show);
    void showPairingTab(bool show);
    void fitSettingsGroupBox();
    void updateDeviceVersionsDisplay();
    void updateFirmwareInfoDisplay();
    void updateUpgradeComponentsDisplay();
    void selectPackageComponentsForDevice();
    // Opens a package and shows it; a package that does not open leaves the one before.
    // `cachePath`: the cached file at start, whose refusal is the status log's alone.
    bool loadFirmwarePackage(const QByteArray& package, bool interactive, const QString& cachePath = QString());
    // The same for a package file, read aside up to the package cap; the package loads
    // once the read ends. A file past the cap, or one that is not a regular file, is
    // refused before it is read.
    void loadFirmwarePackageFile(const QString& path, bool interactive);
    bool isPackageLoaded() const { return packageLoaded; }
    // Appends trace lines to `path` from now on (what the Logs tab's file choice does).
    void setTraceLogFile(const QString& path);

    // For tests: makes every dialog that waits for its first use now.
    void makeEveryDialog();

    Ui_updatesdialog* form() const { return ui.get(); }

    // How the window answers one request: its box, the box's title and text, and its
    // status-log line (null: none).
    enum AnswerBox { NoBox, InfoBox, WarningBox };
    struct AnswerText {
        AnswerBox box;
        const char* title;
        const char* text;
        const char* log;
    };

    // One button of the Settings tab in every layer of the window: which units show it,
    // the dialog it opens on the unit's value and what that dialog's choice requests,
    // its answer texts and the warning for a value read outside its table. The one
    // road `runSetting` serves every row; a new setting is a row, its button in the
    // form, its dialog's holder below and a slot of one line for the form to call.
    enum class Shown { Unchanged, Show, Hide };
    struct ButtonFacts {
        ModelFeatures features;  // of the shown model and the side
        int side;
        int mode;
        bool selectFrequencies;
    };
    struct SettingChoice {
        quint8 value = 0;
        QByteArray bytes;  // a name or a channel list
        quint8 count = 0;
        quint8 option = 0;
        bool withOption = false;
    };
    struct SettingButton {
        quint64 bit;
        QPushButton* Ui_updatesdialog::*button;
        bool staysWithoutUnit;  // the one button a window with no unit shows
        Shown (*onModel)(const ButtonFacts&);
        Shown (*onSide)(const ButtonFacts&);
        bool checksValue;  // the value must have been read before its dialog opens
        // The dialog set to the unit's value, and the choice it was closed with
        // (false: nothing to request).
        QDialog* (*prepare)(updatesdialog&);
        bool (*take)(updatesdialog&, QDialog*, SettingChoice&);
        void (*send)(PyloCommsThread&, const SettingChoice&, quint32 link);
        const char* applying;  // the status-log line of the request
        AnswerText success;
        AnswerText failure;
        const char* invalid;  // the warning for a value outside the table (null: none)
        bool (*valid)(quint8 value, int model, int side);
    };
    using SettingButtons = RowView<SettingButton>;
    PyloCommsThread* worker() const { return comms.get(); }
    const DownloadManager& downloads() const { return downloadManager; }

protected:
    // The program's main window, though built on a dialog: Escape does not close it,
    // and closing it while a firmware upgrade runs asks first.
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

public slots:
    void showSelectModelOption(bool isShown);
    void mainTabSelected();
    void setFinished(bool succeeded, qlonglong deviceInfoId);
    void receiveDebugOutput(QString text);
    void receiveAppLogOutput(QString line);
    void receiveMacLogOutput(QString line);
    void connectionChanged(bool isConnected, int usbCommsMode);
    void deviceInfoChanged(qlonglong deviceInfoId);
    void showSelectModelDialog();
    void checkUpdatesFunction(DM_PACKAGE package);
    void downloadFinished(DM_STATUS dmstatus, DM_PACKAGE dmpackage);
    void cancelDownload();
    void downloadProgess(qlonglong bytesRead, qlonglong totalBytes);
    void showOriginalPyloModelSelectDialog(PyloModelInfo sbmi);
    void upgradeProgess(qlonglong bytesRead, qlonglong totalBytes, int fileId);
    void upgradeFinished(bool succeeded, qlonglong fileId);
    void upgradeProgressByTimer(bool bStart, int fileId);
    void onTimerTimeout();
    void cancelUpgrade();
    void wiredPairingStatus(int deviceIndex, bool active, int errorCode);
    void cancelWiredPairing();
    // Rebuilds the wired-pairing table; true when the list holds a transmitter.
    bool updateConnectedDevicesDisplay(QList<ConnectedDevice> devices);

private slots:
    void on_pyloOptionsTabs_currentChanged(int index);
    void on_aboutDiagnosticsBtn_clicked();
    void on_origPyloComboBox_activated(int index);
    void on_pyloManageUpdateBtn_clicked();
    void on_appTraceFileBrowseBtn_clicked();
    void on_macTraceFileBrowseBtn_clicked();
    void on_traceLogStartBtn_clicked();
    void on_traceLogFileBrowseBtn_clicked();
    void on_traceLevelComboBox_currentIndexChanged(int index);
    void on_checkUpdatesBtn_clicked();
    void on_s1_checkUpdatesBtn_clicked();
    void on_updateFromFileBtn_clicked();
    void on_s1_updateFromFileBtn_clicked();
    void on_s1_nextBtn_clicked();
    void on_s2_backBtn_clicked();
    void on_simplifyUpgradeOptionsBtn_clicked();
    void on_s1_advancedUpgradeOptionsBtn_clicked();
    void on_s2_advancedUpgradeOptionsBtn_clicked();
    void on_updatesdialog_finished(int result);
    void on_upgradeBtn_clicked();
    void on_s2_upgradeBtn_clicked();
    void on_selectRegionButton_clicked();
    void on_selectFanModeButton_clicked();
    void on_setAudioPhaseButton_clicked();
    void on_setTxNameButton_clicked();
    void on_setHighQualityModeButton_clicked();
    void on_setBroadcastModeButton_clicked();
    void on_selectFreqChannelsButton_clicked();
    void on_irCmdSetupBtn_clicked();
    void on_irCmdStatusBtn_clicked();
    void on_irCmdUpBtn_clicked();
    void on_irCmdLeftBtn_clicked();
    void on_irCmdSelectBtn_clicked();
    void on_irCmdRightBtn_clicked();
    void on_irCmdDownBtn_clicked();
    void on_irCmdOpenBtn_clicked();
    void on_irCmdEscBtn_clicked();
    void on_irCmdAddBtn_clicked();
    void on_irCmdDeleteBtn_clicked();
    void on_irCmdInput1Btn_clicked();
    void on_irCmdInput2Btn_clicked();
    void on_irCmdInput3Btn_clicked();
    void on_irCmdInput4Btn_clicked();
    void on_irCmdInput5Btn_clicked();
    void on_irCmdInput6Btn_clicked();
    void on_irCmdInput7Btn_clicked();
    void on_irCmdInput8Btn_clicked();
    void on_wiredPairingModeButton_clicked();
    void on_wiredPairingModeButton_2_clicked();
    void on_cancelWiredPairingButton_clicked();
    void on_startWiredPairingButton_clicked();
    void on_pairingStartRegistrationBtn_clicked();
    void on_pairingScanForTxBtn_clicked();
    void on_pairingScanForTx2KBtn_clicked();
    void on_pairingSelectTxBtn_clicked();
    void on_pairingSelectTx2KBtn_clicked();
    void on_wirelessPairingModeButton_clicked();
    void on_pairModeButton_clicked();
    void on_cancelWirelessPairingButton_clicked();
    void on_unpairAllButton_clicked();
    void on_unpairAllButton_ThirdGen_clicked();
    void on_usbConnectAndPowerLabel_gen2_linkActivated(const QString& link);
    void on_usbConnectAndPowerLabel_gen3_linkActivated(const QString& link);
    void on_usbConnectAndPowerLabel_gen4_linkActivated(const QString& link);
    void on_openPlayerBtn_clicked();

private:
    void construct(const UpdatesDialogEnvironment& environment);
    // The steps of construct, in its order.
    void setUpPages();
    void setUpColourPresets();
    void setUpProgressDialogs();
    void setSharedDialogFlags(Qt::WindowFlags flags);
    void startWorker(const PyloCommsEnvironment& environment);
    void showNoUnitControls();
    void holdStartUpCheck();
    void applyAnalyticsConsent();
    void showTab(const QString& title, QWidget* page, int index, bool show);
    void layOutLoadButtons();
    void brandWindow();
    void buildUpgradeTable();
    void buildWiredPairingTable();
    void makeTableItemCell(int row, int column, QTableWidgetItem** out);
    void makeTableCheckBoxCell(int row, int column, QCheckBox** out);
    void makeTableProgressCell(int row, int column, QProgressBar** out);
    void buildSupportedModelsTree();
    void supportedModelExpanded(QTreeWidgetItem* item);
    void reloadCachedPackage();
    void sendUsageEvent(const QString& category, const QString& action);
    UpgradeLaunchState upgradeLaunchState() const;
    bool upgradeBatchRunning() const;
    // The batch runs, or its result waits for the unit to report its versions.
    bool upgradeResultPending() const;
    bool refuseLaunchWhileUpgrading();
    bool refuseLaunchWhileDisabled(const QPushButton* button) const;
    bool refuseLoadWhileUpgrading();
    // `link`: the worker's link when the Upgrade button was pressed.
    bool launchUpgrade(const QList<UpgradePlanItem>& plan, bool advancedPage, quint32 link);
    void showUpgradeDialog(const QString& label);
    void endUpgradeBatch();
    void closeStaleUpgradeQuestions();
    void cancelCameTooLateForWhatEnded();
    // `path`: the file refused, when the refusal is the file's rather than its package's.
    void showPackageNotOpened(const char* reason, const QString& path = QString());
    void sayCacheNotLoaded(const QString& path, const QString& reason);
    void packageFileRead(const QString& path, bool interactive, const FileReadResult& file);
    bool packageSupportsUnit(const PyloModelInfo& model) const;
    // Asked before the window closes while a batch runs or its result waits; true: close.
    bool mayCloseDuringUpgrade();
    // While the result waits, the Upgrade tab says so and offers no launch; true then.
    bool showUpgradeResultWait();
    // After the batch's last answer: the versions are awaited, or the result shown.
    // `unitRestarts` false: the batch ended early, with no restart after its last write.
    void awaitUpgradeResult(bool unitRestarts = true);
    // Each device notice during a batch and after it: the versions the unit now reports.
    void checkUpgradedVersions(quint64 deviceInfoBits);
    void showUpgradeResult();
    void removeDualImageFile();
    void showBusyDialog(const QString& title, const QString& label);
    void appendTraceLine(const QString& line, bool followEnd);
    void chooseTraceFile(bool app);
    // Names the unit of `link` by a first-generation code; false once that unit has gone.
    bool setFirstGenModel(int code, quint32 link);
    void forgetFirstGenChoiceOfOtherUnit();
    // The identity notice in steps (updatesdialog_display.cpp). The model's step is true
    // when the unit shown is another model, revision or link than before.
    bool applyModelNotice(int mode);
    void showComponentRowsForModel(const ModelFeatures& unit, int mode);
    void showRadioRowsForModel(const ModelFeatures& unit, int mode);
    void hideRadioRows();
    static SettingButtons settingButtons();
    static const SettingButton* settingButton(quint64 bit);
    void runSetting(quint64 bit);
    void showSettingsButtonsForModel(int sideNow, int mode);
    void applySideNotice();
    void showComponentVersions(quint64 bits, int mode, int model);
    QString settingsWarning(quint64 bits, int model) const;
    void showPresetControls();
    void showWarning(const QString& warning);
    void reselectPackageComponents();
    void showPairingPageForModel(int model);
    void sayLinkChange(bool isConnected, int usbCommsMode);
    void hideColourPanel();
    bool radioReachable() const;
    bool settingsLinkCheck();
    bool settingsValueCheck(quint64 bit);
    void showSettingsBusy();
    void logSettings(const char* line);
    // Runs a settings dialog; Accepted only when the unit it was opened for is still
    // the one attached, so its value never reaches another unit.
    int runSettingsDialog(QDialog* dialog);
    bool settingsUnitChanged() const;
    // For each link and identity notice: an open settings dialog whose unit has gone
    // closes as cancelled.
    void closeSettingsDialogIfUnitChanged();
    // A question asked before a write (Unpair All, the preset Reset): Yes only while the
    // unit it was asked about is still the one attached; `link` gets the link it was
    // asked on, for the request. A notice of another unit closes it as if answered No.
    bool confirmWrite(QMessageBox& box, quint32* link);
    bool writeQuestionUnitChanged() const;
    void logNothingSentForUnitChange();
    bool confirmUnpairAll(quint32* link);
    void sendIrCommand(quint8 key);
    void pressRemoteKey(const char* name, quint8 key);
    void makePairTableCheckBoxCell(int row, int column, QCheckBox** out);
    void makePairTableProgressCell(int row, int column, QProgressBar** out);
    void setOptionTabsEnabled(bool enabled);
    void leaveWiredPairing();
    void endWiredPairingOnFailure();
    void showWiredPairingBox(const QString& text);

    DownloadManager downloadManager;
    bool m_firstPaintDone = false;  // the held start-up check has been sent on its way
    bool packageLoaded = false;
    // Components whose record the console loaded by hand (one bit per PackageComponent);
    // a new identity keeps them, a new package drops them.
    quint32 consoleLoadedComponents = 0;
    qint32 totalUpgradeBytes = 0;
    qint32 doneUpgradeBytes = 0;
    bool selectFrequencies = false;
    bool presetsChanged = false;
    qint32 lastTotalPercent = 0;
    QProgressDialog* progressDialog = nullptr;  // children of the window
    QProgressDialog* pairingProgressDialog = nullptr;
    QProgressBar* progressBar = nullptr;
    QProgressBar* pairingProgressBar = nullptr;
    // Made on first use (see LazyDialog); the consent dialog is needed at start.
    // Each holder enters itself here, so makeEveryDialog lists none of them: declared first.
    LazyDialogs lazyDialogs{this};
    LazyDialog<Configuration> configurationDialog{lazyDialogs};
    LazyDialog<apiconfiguration> apiConfigurationDialog{lazyDialogs};
    LazyDialog<ostraconfiguration> ostraConfigurationDialog{lazyDialogs};
    LazyDialog<osdnamedialog> osdNameDialog{lazyDialogs};
    LazyDialog<FanControlDialog> fanControlDialog{lazyDialogs};
    LazyDialog<AudioPhaseControlDialog> audioPhaseControlDialog{lazyDialogs};
    LazyDialog<highqualitymodedialog> highQualityModeDialog{lazyDialogs};
    LazyDialog<apihighqualitymodedialog> apiHighQualityModeDialog{lazyDialogs};
    LazyDialog<uplinkmodedialog> uplinkModeDialog{lazyDialogs};
    LazyDialog<ConfigFreqChannelsDialog> configFreqChannelsDialog{lazyDialogs};
    LazyDialog<gen2PairInstructionsDialog> gen2PairInstructions{lazyDialogs};
    LazyDialog<gen3PairInstructionsDialog> gen3PairInstructions{lazyDialogs};
    LazyDialog<SelectPyloModelDialog> selectPyloModelDialog{lazyDialogs};
    LazyDialog<OriginalPyloModelSelectDialog> originalPyloModelSelectDialog{lazyDialogs};
    LazyDialog<OriginaPyloResetlUpdateDialog> resetUpdateDialog{lazyDialogs};
    LazyDialog<reconnectUSBcableDialog> reconnectUsbCableDialog{lazyDialogs};
    Camera* cameraWindow = nullptr;  // no player window in this edition
    analyticsacceptDialog* analyticsDialog = nullptr;
    QTimer* progressTimer = nullptr;
    qint32 timerFileId = 0;
    UpgradeTableRow upgradeRows[UpgradeRowCount];
    PyloModelInfo currentModel;
    quint8 lastCommsMode = 0;
    int m_linkSaid = UsbCommsNone;  // the link the status log last said is up
    QString lastConsoleMessage;
    bool frequenciesAlwaysCheckable = false;
    // Owned here and freed by the destructor in its own order: the worker stopped and
    // its thread waited for before either goes, the form last.
    std::unique_ptr<QThread> workerThread;
    std::unique_ptr<PyloCommsThread> comms;
    QList<ConnectedDevice> connectedDevices;  // the worker's pairing list: touched only under comms->sharedMutex()
    QList<WiredPairingRow> wiredPairingRows;
    int m_wiredPairingEntryPage = 11;     // the page wired pairing returns to
    bool m_wiredPairingErrorShown = false; // the last report carried a check's error
    bool m_wiredPairingBoxOpen = false;
    // The settings dialog in exec() and the unit it was opened for.
    QPointer<QDialog> m_openSettingsDialog;
    PyloModelInfo m_settingsUnit;
    quint32 m_settingsLink = 0;
    int m_settingsLinkMode = 0;
    int m_settingsShownModel = 0;
    bool m_settingsClosedForUnit = false;  // the change of unit closed it
    // The question before a write in exec() and the unit it was asked about.
    QPointer<QMessageBox> m_openWriteQuestion;
    PyloModelInfo m_questionUnit;
    quint32 m_questionLink = 0;
    bool m_questionConnected = false;
    int m_questionLinkMode = 0;
    int m_questionShownModel = 0;
    bool m_questionClosedForUnit = false;
    quint32 m_firstGenChoiceLink = 0;  // the link the list's and dialogs' choice was made for
    quint32 m_consoleLink = 0;  // the link a console message was asked for on
    // The third generation's Unpair All goes as console text, which the worker answers
    // as served whatever the unit said; only its line tells that the unit took it.
    bool m_textUnpairPending = false;
    bool m_textUnpairConfirmed = false;
    void noteTextUnpairLine(const QString& line);
    googleAnalytics* analytics = nullptr;
    QFile traceLogFile;
    QTextStream traceLogStream;
    std::unique_ptr<Ui_updatesdialog> ui;
    QFileSystemWatcher* lutFileWatcher = nullptr;
    QTcpServer* tcpServer = nullptr;  // the TCP command port stays closed in this edition
    bool tracing = false;
    bool m_traceOffRequested = false;  // the dispatcher's own trace-off after a failure
    // The worker's trace lines reach the window through a receiver of their own, so the
    // ones still queued when it closes are taken on their own (updatesdialog_log.cpp).
    void connectTraceLines();
    void takeQueuedTraceLines();
    QObject* m_traceLineReceiver = nullptr;
    // Trace lines for the Logs browser, shown together (updatesdialog_log.cpp).
    void queueTraceViewLine(const QString& line, bool followEnd);
    void flushTraceView();
    QString m_traceViewText;             // what the browser holds once the queued lines are in
    bool m_traceViewFollowEnd = false;   // the last of them was a MAC line
    bool m_traceViewFlushQueued = false;
    bool m_upgradeRunning = false;     // from a launch to the batch's last answer
    bool m_upgradeCancelled = false;
    quint64 m_upgradeStartedBits = 0;  // components of the batch that began their transfer
    quint64 m_upgradeWritingBit = 0;   // the component being written now, 0 between components
    // The questions of a running batch or its wait, closed as if answered No once their
    // moment has passed; the components that ended while the cancel was being confirmed.
    QPointer<QMessageBox> m_cancelQuestion;
    QPointer<QMessageBox> m_closeQuestion;
    quint32 m_rowsEndedUnderCancelQuestion = 0;  // by upgradeRows index
    std::unique_ptr<QTemporaryFile> m_dualImageFile;  // the Radio image handed to the worker
    UpgradeVersionCheck m_versionCheck;      // the batch's components against what the unit reports after it
    QTimer* m_versionCheckTimer = nullptr;   // how long the unit may take to report them
    QString m_versionNoteText;               // the advanced page's note, while the wait stands in for it
    QString m_loadNoteText;                  // Step 1's note, likewise
    bool m_resultWaitRestarts = true;        // the unit the result waits for restarts first
    bool m_newVersionsSupported = false;     // the answer the table's New Version column was made with
    // The failed step the worker names ahead of its failure answer, by the answer's bit;
    // its line follows the answer's own in the status log.
    QHash<qlonglong, QString> m_upgradeStepFailures;
    QHash<qlonglong, QString> m_settingStepFailures;
    QSet<qlonglong> m_settingsRefusedForUnit;  // writes the worker refused: their unit had gone
    void logStepFailure(const QString& failure);

    // ---- TCP command port: the product opens none ----
public:
    // For tests only: answers the clients of `server`, which a test opened and keeps.
    void useTcpServer(QTcpServer* server);
    static bool isValidTcpCommandFrame(const char* frame, qint64 size);

private slots:
    void onNewConnection();
    void onReadyRead();
    void onSocketStateChanged(QAbstractSocket::SocketState socketState);
    void onReplyWrite(QPointer<QTcpSocket> socket, QByteArray data);

private:
    QList<QTcpSocket*> clients;  // in connection order

    // Colour presets: editing and the live LUT
public:
    // The preset buttons are shown and hidden together in these states.
    enum class PresetButtonState { Initial, Edit, Sync, ResetOnly };
    // For tests: the image the worker reads and writes (change it only under comms' mutex).
    const PresetFlashImage& presetImage() const { return presetFlashImage; }
    bool presetsEdited() const { return presetsChanged; }
    // Makes the dialog if nothing has yet.
    PresetsEditDialog* presetsDialog() const;
    // Shows and hides the ten preset buttons together (the table is not touched).
    void setPresetButtonState(PresetButtonState state);

public slots:
    // Both take comms' mutex for the image: call them without holding it.
    void updatePresetsDisplay(QVector<Preset3DLUTStruct> PresetsVector);
    void resetPresetsDisplay();
    void LUTFileChanged(QString path);

private slots:
    void on_loadLutOnBtn_clicked();
    void on_loadLutOffBtn_clicked();
    void on_loadLutSplitBtn_clicked();
    void on_loadLutBrowseBtn_clicked();
    void on_loadLutUploadBtn_clicked();
    void on_editPresetsUpBtn_clicked();
    void on_editPresetsDownBtn_clicked();
    void on_editPresetsAddBtn_clicked();
    void on_editPresetsModifyBtn_clicked();
    void on_editPresetsDeleteBtn_clicked();
    void lutUploadAnswered(bool succeeded, qlonglong deviceInfoId);

private:
    void setUpPresetTable();
    void setPresetRow(int row, const Preset3DLUTStruct& preset, const PresetFlashEntry& entry);
    void startLutUpload(const QString& label);
    // With the link the upload was chosen on; without one, for the unit there now.
    void startLutUpload(const QString& label, quint32 link);
    void movePreset(int row, int other);
    void sendColourEvent(const QString& action, const QString& label);

    PresetFlashImage presetFlashImage;
    LazyDialog<PresetsEditDialog> presetsEditDialog{lazyDialogs};
    bool m_lutUploadRunning = false;  // the worker may be reading the upload buffer
    QString m_heldLutChange;          // a file change that came while it was

    // Files read aside, one at a time, for the road that asked (updatesdialog_fileread.cpp).
private:
    enum class FileRoad { Package, Cache, Console };
    // `component`: the console load word's, on its road.
    void readFileFor(FileRoad road, const QString& path, qint64 cap, const UpgradeComponent* component = nullptr);
    // True, and nothing starts, while a load the user asked for is being read.
    bool ignoreLoadWhileReading();
    void fileReadEnded(const FileReadResult& file);
    void dropFileRead();
    void showFileReadNote();
    QProgressDialog* fileReadNote();
    FileReader* m_fileReader = nullptr;
    FileReadBoundStarter m_startReadBound;
    FileRoad m_fileReadRoad = FileRoad::Package;
    QString m_fileReadPath;
    const UpgradeComponent* m_fileReadComponent = nullptr;
    quint64 m_fileReadSerial = 0;  // the read the bounds below belong to
    QPointer<QObject> m_fileReadNoteBound;
    QPointer<QObject> m_fileReadGiveUpBound;
    QProgressDialog* m_fileReadNote = nullptr;  // made on first use
    bool m_cacheReloadWanted = false;  // the cache was due while the user's file was read

public:
    // For tests: the window's reader, whose threads a test may count.
    const FileReader* fileReader() const { return m_fileReader; }

    // The developer console (updatesdialog_console.cpp).
private slots:
    void on_sendMessageBtn_clicked();

private:
    void consoleLoadFile(const UpgradeComponent& component);
    void consoleFileRead(const UpgradeComponent& component, const QString& path, const FileReadResult& file);
    void consoleToggleTab(const QString& title, void (updatesdialog::*show)(bool), const char* word, const char* what);
    void consoleToggleFlag(bool& flag, const char* word);
    void consoleUnrecognized();
    void consoleModelInfoOverride(const QString& value);
    void consoleSendToUnit();

    // Colour presets: defaults and the unit's area
public:
    // Rebuilds the default presets in a fresh window and writes them, without asking.
    void reinitializeLUTs();

private slots:
    void on_editPresetsResetBtn_clicked();
    void on_editPresetsApplyBtn_clicked();
    void on_editPresetsLoadBtn_clicked();
    void on_editPresetsSyncBtn_clicked();

private:
    void applyDefaultLUTs();
    void placePresetWindow(bool keepBase);
    bool colourVersionGatePassed() const;
    // The dispatcher's preset answers; false for any other id.
    bool presetAnswer(bool succeeded, quint64 id);
    QString m_defaultLutFolder;  // set by the environment; empty: found from the program's folder
};
