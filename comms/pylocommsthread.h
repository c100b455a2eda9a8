#pragma once

#include "clock.h"
#include "pyloids.h"
#include "pylotypes.h"
#include "rowview.h"
#include "stepoutcome.h"
#include "unitfinder.h"
#include "usbtransport.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>

class QEventLoop;
class PresetFlashImage;
class SharedStamp;
struct PresetAreaWindow;

// What the worker is wired to: the USB transport, the clock of every wait and the
// key of the cross-instance stamp (empty: no stamp). The defaults are the product's.
struct PyloCommsEnvironment {
    UsbTransport* usb = nullptr;        // null: the process-wide transport
    Clock* clock = nullptr;             // null: real time
    QString sharedMemoryKey = QStringLiteral("PyloManagerSharedMem");
};

class PyloCommsThread : public QObject
{
    Q_OBJECT

public:
    explicit PyloCommsThread(QObject* parent = nullptr);
    explicit PyloCommsThread(const PyloCommsEnvironment& environment, QObject* parent = nullptr);
    ~PyloCommsThread() override;

    // Start and stop (GUI thread).
    void startThread();
    void stopThread();

    // Request setters (GUI thread). A setting may carry the link it was chosen on
    // (linkNumber()): on any other link it is refused. AnyLink: the link it finds.
    static constexpr quint32 AnyLink = 0;
    void requestRegion(const quint8* code, quint32 link = AnyLink);
    void requestOsdName(const char* name, quint32 link = AnyLink);
    void requestChannels(const quint8 list[52], quint32 link = AnyLink);
    void requestChannelsEx(const quint8 list[52], const quint8* count, const quint8* option,
                           quint32 link = AnyLink);
    void requestIrKey(char key, quint32 link = AnyLink);
    bool requestSendMessage(const QString& text, quint32 link = AnyLink);
    void requestFanMode(const quint8* mode, quint32 link = AnyLink);
    void requestStartRegistration(quint32 link = AnyLink);
    void requestScanForTx(quint32 link = AnyLink);
    void requestSelectTx(quint32 link = AnyLink);
    void requestAudioPhase(const quint8* phase, quint32 link = AnyLink);
    void requestUserSignature(const quint8 signature[5], quint32 link = AnyLink);
    void requestHardwareRevision(const char* text, quint32 link = AnyLink);
    void requestPresetsWrite(PresetFlashImage* image, quint32 link = AnyLink);
    void requestPresetsRead();
    void requestLutOn(quint32 link = AnyLink);
    void requestLutOff(quint32 link = AnyLink);
    void requestSplitScreen(quint32 link = AnyLink);
    void requestLutUpload(PresetFlashImage* image, quint32 link = AnyLink);
    void requestHighQualityMode(const quint8* mode, quint32 link = AnyLink);
    void requestBroadcastMode(const quint8* mode, quint32 link = AnyLink);
    void requestWiredPairing(char mode, quint32 link = AnyLink);
    void requestTraceLevel(char level);
    void requestTraceMode(bool on);
    void requestUnpairAll(quint32 link = AnyLink);
    void requestTcpCommand(QTcpSocket* socket, const void* data, quint16 length,
                           quint32 link = AnyLink);
    void requestBleDfuMode(quint32 link = AnyLink);
    // Any one-byte setting of the worker's rows.
    void requestSettingValue(quint64 bit, quint8 value, quint32 link);

    // An upgrade carries the link it was chosen on too; the batch refuses it on another.
    void requestXmegaUpgrade(QByteArray* image, quint32 link = AnyLink);
    void requestFpgaUpgrade(QByteArray* image, quint32 link = AnyLink);
    void requestFx3Upgrade(QByteArray* image, quint32 link = AnyLink);
    void requestAppUpgrade(QByteArray* image, QByteArray* script, quint32 link = AnyLink);
    void requestMacUpgrade(QByteArray* image, quint32 link = AnyLink);
    void requestStorageUpgrade(QByteArray* script, quint32 link = AnyLink);
    void requestXmegaDfuUpgrade(QByteArray* image, quint32 link = AnyLink);
    void requestDualUpgrade(const QString& path, QByteArray* image, quint32 link = AnyLink);

    void setAppTraceFile(const QString& path);
    void setMacTraceFile(const QString& path);
    void cancelWiredPairing();
    void clearUpgradeRequests();
    // The model the window names for the unit of `link` (linkNumber()), or its withdrawal;
    // refused (false) once that unit has gone. AnyLink: whatever unit is there.
    bool setModelInfo(const PyloModelInfo* info, bool known, quint32 link = AnyLink);
    // Raised by the worker for a first-generation unit; the window clears it.
    bool firstGenQuestion() const;
    void setFirstGenQuestion(bool raised);

    // Shared state the window owns; set once before startThread.
    void setPresetImage(PresetFlashImage* image);
    void setPairingDevices(QList<ConnectedDevice>* devices);
    QMutex* sharedMutex() { return &mutex; }

    // Getters (GUI thread); those with an out argument return 1.
    bool isRunning() const;
    bool isConnected() const;
    int usbCommsMode() const;
    // Steps on each time a link drops, so it names the link that is up. With no unit
    // linked it names the gap before the next link, a number no link has: a request
    // chosen then is refused on whatever unit comes.
    quint32 linkNumber() const;
    quint32 pendingUpgrades() const;
    // The link every pending upgrade request was made for (AnyLink: none named, or not one).
    quint32 pendingUpgradeLink() const;
    PyloModelInfo modelInfo() const;
    int side() const;
    quint16 controllerVersion() const;
    QByteArray videoProcessorVersion() const;
    QByteArray usbDriverVersion() const;
    QByteArray radioInfo() const;
    // Whether the radio answered its version on this link; until then its bytes are zeros.
    bool radioVersionKnown() const;
    quint16 bleVersion() const;
    int regionKnown(quint8* out) const;
    int regionCode(quint8* out) const;
    int channelOption(quint8* out) const;
    int channelListKnown(quint8* out) const;
    int channelList(quint8 out[52], quint8* count) const;
    int osdNameKnown(quint8* out) const;
    int osdName(char out[30]) const;
    int fanMode(quint8* out) const;
    int audioPhase(quint8* out) const;
    int highQualityMode(quint8* out) const;
    int broadcastMode(quint8* out) const;
    int highQualityModeKnown(quint8* out) const;
    int broadcastModeKnown(quint8* out) const;
    int wiredPairingMode(int* out) const;
    // Any setting of the worker's rows: whether its value was read on this link, and
    // the value of a one-byte setting.
    bool settingKnown(quint64 bit) const;
    quint8 settingValue(quint64 bit) const;

    // Timer progress counters, stepped by the window's one-second timer.
    void timerProgress(qint32* steps, qint32* stepSize, qint32* total) const;
    // One tick: the next simulated value, or false when it would reach the total.
    bool stepTimerProgress(qint32* value, qint32* total);

    // The loop, split so tests can drive single passes on their own thread.
    // taskStart returns false when USB cannot be initialised (and has then ended).
    bool taskStart();
    // One pass; false once a stop was requested.
    bool taskPass();
    void taskEnd();

    // USB layer (worker thread).
    int pylo_send_cmd(UsbDeviceHandle* handle, quint8 command, const void* payload,
                      int payloadLength, quint8* answer, int* answerLength, int timeoutMs);
    int pylo_ping(UsbDeviceHandle* handle);
    int pylo_upgrade_begin();
    int pylo_upgrade_end();
    int pylo_get_identity(UsbDeviceHandle* handle, PyloModelInfo* out);
    int pylo_get_controller_version(quint8 out[2]);
    int pylo_get_fpga_version(quint8 out[3]);
    int pylo_get_fx3_version(quint8 out[3]);
    int pylo_get_ble_version(quint8 out[2]);
    int pylo_passthrough_on(UsbDeviceHandle* handle, int timeoutMs = 7000);
    int pylo_passthrough_off(UsbDeviceHandle* handle, int timeoutMs = 7000);
    int pylo_video_restart(UsbDeviceHandle* handle);
    int pylo_get_lut_size(quint8* out);
    int pylo_wireless_pair_mode();
    int pylo_set_user_signature(const quint8 signature[5]);
    int pylo_set_hardware_revision(const char* text);
    // 0 once the unit answered status 0; otherwise `cause` (when given) says why not.
    int pylo_status_command(UsbDeviceHandle* handle, quint8 command, int timeoutMs, QString* cause = nullptr);
    int pylo_unpair_all(QString* cause = nullptr);
    int pylo_ble_dfu_mode();

    bool isControllerPresent();
    bool isRadioModulePresent();
    bool isDfuBootloaderPresent();
    bool isUsbDriverBootPresent();

    void openFirstController(quint16 vendor, quint16 product);
    void openControllerBySerial(quint16 vendor, quint16 product, quint32 serial);
    void openRadioDevice();
    // Opens `device` and claims `interfaceNumber`; null when either fails (a refused claim
    // resets the device unless another program holds it or it is the bootloader).
    UsbDeviceHandle* openClaimed(UsbDevice* device, const UsbDeviceDescriptor& desc, int interfaceNumber);
    // Opens and claims one radio module; true when it is the link's device now.
    bool openRadioOn(UsbDevice* device, const UsbDeviceDescriptor& desc);
    bool connectControllerLink(bool quiet);
    // The same, told whether a controller is on the bus: with none, the attempt is
    // counted but neither the bus nor the shared stamp is read.
    bool connectControllerLink(bool quiet, bool controllerOnBus);
    bool connectRadioLink(bool quiet);
    void dropControllerLink(bool keepRequests, bool quiet);
    void dropRadioLink(bool keepRequests, bool quiet);
    void dropControllerLinkIfConnected(bool keepRequests, bool quiet);
    void dropRadioLinkIfConnected(bool keepRequests, bool quiet);

    // Cross-instance stamp: UTC seconds of the last image write or batch end. Neither waits
    // for the stamp's lock for more than a second: a read then gives 0, a write is skipped.
    quint32 readSharedStamp();
    void writeSharedStamp(quint32 utcSeconds);

    // Radio frame transport.
    int pylo_radio_send(UsbDeviceHandle* handle, quint8* frame, int seconds);
    int pylo_radio_recv(UsbDeviceHandle* handle, quint8* buffer, int* length, int seconds);
    int pylo_name_recv(quint8* buffer, int* length, int seconds);
    int pylo_clear_cmd();
    int pylo_write_raw(const quint8* data, int length, int seconds);

    // Radio routines on the current link. Reads take their capacity in *outLength and
    // return the bytes copied there.
    int pylo_api_set(UsbDeviceHandle* handle, int id, const quint8* data, int n);
    int pylo_api_get(UsbDeviceHandle* handle, int id, const quint8* request, int n, quint8* out,
                     int* outLength);
    int pylo_debug_set(UsbDeviceHandle* handle, bool on);
    int pylo_api_set_repeated(UsbDeviceHandle* handle, int id, const quint8* data, int n, int count);
    int pylo_debug_set_repeated(UsbDeviceHandle* handle, bool on, int count);
    int pylo_get_side(int* side);
    int pylo_storage_set(quint16 cell, const quint8* data, int n);
    int pylo_storage_get(quint16 cell, quint8* out, int* outLength);
    int pylo_storage_restore();
    int pylo_get_version(UsbDeviceHandle* handle, quint8* out, int* outLength);
    int pylo_get_info_block(quint8* out, int* outLength, bool four);
    int pylo_set_osd_name(const char* name, int n);
    int pylo_get_osd_name(quint8* out, int* outLength);
    int pylo_send_ir_key(quint8 key);
    int pylo_start_pairing();
    int pylo_select_tx();
    int pylo_scan_for_tx();
    int pylo_mirano_system_restart(UsbDeviceHandle* handle, bool announce);
    int pylo_send_hex_record(const QByteArray& line);

    // The same through the controller's pass-through (mode 1).
    int pylo_storage_set_via_controller(quint16 cell, const quint8* data, int n);
    int pylo_storage_get_via_controller(quint16 cell, quint8* out, int* outLength);
    int pylo_storage_restore_via_controller();
    int pylo_get_side_via_controller(int* side);
    int pylo_mirano_system_restart_via_controller(UsbDeviceHandle* handle, bool announce);
    int pylo_set_osd_name_via_controller(const char* name, int n);
    int pylo_get_osd_name_via_controller(quint8* out, int* outLength);
    int pylo_debug_set_via_controller(bool on);
    int pylo_debug_set_repeated_via_controller(UsbDeviceHandle* handle, bool on, int count);
    int pylo_api_set_repeated_via_controller(UsbDeviceHandle* handle, int id, const quint8* data,
                                             int n, int count);
    int pylo_api_set_via_controller(UsbDeviceHandle* handle, int id, const quint8* data, int n);
    int pylo_api_get_via_controller(UsbDeviceHandle* handle, int id, const quint8* request, int n,
                                    quint8* out, int* outLength);
    int pylo_get_version_via_controller(UsbDeviceHandle* handle, quint8 out3[3]);
    int pylo_get_info_block_via_controller(quint8 out4[4]);
    int pylo_send_ir_key_via_controller(quint8 key);
    int pylo_select_tx_via_controller();
    int pylo_start_pairing_via_controller();
    int pylo_scan_for_tx_via_controller();

    // Library models: the link library's entry points inside a pass-through bracket.
    int pylo_library_send_cmd(quint8 command, const void* payload, int payloadLength);
    int pylo_library_api_set(UsbDeviceHandle* handle, int id, const quint8* data, int n);
    int pylo_library_api_get(UsbDeviceHandle* handle, int id, const quint8* request, int n,
                             quint8* out, int* outLength);
    int pylo_library_get_device_type(UsbDeviceHandle* handle, int* side);
    int pylo_library_get_version(UsbDeviceHandle* handle, quint8 out3[3]);
    int setLibrarySession(UsbDeviceHandle* handle, bool on);

    // Component images through the controller (mode 1), and the DFU tool. Each
    // upgrade routine returns its result with the cause of a failure.
    StepOutcome pylo_update_xmega(const QByteArray& image);
    StepOutcome pylo_update_fpga(const QByteArray& image);
    StepOutcome pylo_update_fx3(const QByteArray& image);
    // `bootloader` names the device the tool is to flash ("bus,address"); empty: the
    // tool takes the one it finds.
    StepOutcome runDfuProgrammer(const QString& imagePath, const QString& bootloader = QString());
    // Real milliseconds each run of the DFU tool may take before it is killed.
    std::atomic<int> dfuToolTimeoutMs{30000};

    // Radio application (Intel HEX) and storage scripts.
    StepOutcome pylo_update_app_array(const QByteArray& text);
    StepOutcome runAppScriptController(const QByteArray& image, const QString& script);
    StepOutcome runAppScriptRadio(const QByteArray& image, const QString& script);
    StepOutcome runStorageScript(const QString& script);
    StepOutcome pylo_update_storage(const QString& script);

    // Radio chip image, and the library radio from an ".mrn" file.
    StepOutcome pylo_update_mac_array(const QByteArray& image);
    StepOutcome pylo_update_mac_array_via_controller(const QByteArray& image);
    StepOutcome pylo_update_dual(const QString& path);
    // Called by the link library's reader thread during an ".mrn" upgrade.
    int reportProgress(qint64 done, qint64 total, int fileId);
    // Bytes of the Radio image of the pending request (0 when none); any thread.
    qint64 dualImageSize() const;
    // The steps of the radio upgrades share one run's state (progress, cancel, stop).
    friend class RadioUpgradeRun;

    // Features served elsewhere (console, colour presets, wired pairing).
    int sendMessageRadio(const QString& text);
    int sendMessageController(const QString& text);
    int pylo_presets_read(PresetFlashImage* image);
    int pylo_presets_write(PresetFlashImage* image);
    int pylo_lut_upload(PresetFlashImage* image);
    // The colour commands' steps (worker thread).
    int pylo_lut_send_data(const quint8* bytes, int length);
    int pylo_preset_erase(quint32 start, quint32 end);
    int pylo_preset_write_block(quint32 address, const quint8* bytes, int length);
    int pylo_preset_write_end();
    int pylo_preset_read_begin();
    int pylo_preset_read_end();
    // `retriedAt`, when given, gets the offset of the first piece that needed a second
    // try, or -1.
    int pylo_preset_read_block(quint32 address, QByteArray& destination, int length,
                               int* retriedAt = nullptr);
    void wiredPairingStep(int mode);

    // Wired pairing: the scan of the attached controllers, the check of the listed set
    // (true when it reported an error), the release of an extra unit (false for the
    // main unit's handle) and the two registration exchanges (0 paired, 1 failed).
    void addPairingDevices(quint16 vendorId, quint16 productId);
    bool checkPairingSet(QList<ConnectedDevice>& devices);
    bool dropPairingDevice(UsbDeviceHandle* handle);
    int wiredRegistrationByController(ConnectedDevice transmitter, ConnectedDevice receiver);
    int wiredRegistrationByApi(ConnectedDevice transmitter, ConnectedDevice receiver);

public slots:
    void threadTask();

signals:
    void threadStartRequested();
    void threadStopped();
    void killTaskWait();
    void connectionChange(bool isConnected, int usbCommsMode);
    void upgradeProgess(qlonglong bytesRead, qlonglong totalBytes, int fileId);
    void upgradeFinished(bool succeeded, int fileId);
    void deviceInfoChanged(qlonglong deviceInfoId);
    void setFinished(bool succeeded, qlonglong deviceInfoId);
    void wiredPairingStatus(int deviceIndex, bool active, int errorCode);
    void sendDebugOutput(QString qsDebugOutput);
    void sendAppLogOutput(QString qsLogOutput);
    void sendMacLogOutput(QString qsLogOutput);
    void upgradeProgressByTimer(bool bStart, int fileId);
    // The socket may be gone by the time the answer arrives; the pointer says so.
    void sendCmdResponse(QPointer<QTcpSocket> socket, QByteArray response);
    // Sent just before the failure answer it explains: the step that failed and why,
    // as "<step>: <cause>", for the status log.
    void upgradeStepFailed(int fileId, QString failure);
    void settingStepFailed(qlonglong bit, QString failure);
    // Sent just before the failure answer of a write chosen for a unit that is no longer
    // linked: nothing of it was sent.
    void settingRefusedForUnit(qlonglong bit);

private:
    void init(const PyloCommsEnvironment& environment);
    // linkNumber() with the mutex held.
    quint32 currentLink() const;
    // Every request setter: under one lock `store` saves the arguments and `bit` is set
    // in `mask` (settingRequests or upgradeRequests); then the loop is woken.
    template <class Store>
    void request(quint64& mask, quint64 bit, Store&& store);
    void request(quint64& mask, quint64 bit);
    // The same for a setting, with the link it was chosen on.
    template <class Store>
    void requestSetting(quint64 bit, quint32 link, Store&& store);
    void requestSetting(quint64 bit, quint32 link);
    // An upgrade component, with the link its batch was chosen on.
    template <class Store>
    void requestUpgrade(quint64 bit, quint32 link, Store&& store);
    void wake();
    bool waitForRequest(int ms);
    bool stopPending() const;
    // Sleeps in short slices and returns false as soon as a stop is requested.
    bool sleepUnlessStopped(qint64 ms);
    // One IN read of up to `timeoutMs` clock ms, taken in short transfers so that a
    // stop request ends it: 0 when bytes (or a zero-length packet) arrived, UsbErrorTimeout
    // when nothing came in the whole time, UsbErrorInterrupted on a stop, else the error.
    int readInSlices(UsbDeviceHandle* handle, quint8* buffer, int size, int* got, qint64 timeoutMs);
    // A command that timed out may still be answered. Before it goes out again on that
    // handle, what is left of the old answer is read and dropped.
    void noteLateAnswer(UsbDeviceHandle* handle, quint8 command);
    void dropLateAnswer(UsbDeviceHandle* handle, quint8 command, bool library);

    bool settingPending(quint64 bit) const;
    // Whether `bit` is pending for the link that is up; one chosen on another link is
    // refused here instead, through its own answer.
    bool settingDue(quint64 bit);
    // Whether upgrades are pending for the link that is up. When any was chosen on
    // another, none is written: all are refused in one answer.
    bool upgradesDue();
    // A bootloader's link ends once it has left the bus, another takes its place, or the
    // radio module is to be linked instead: the number steps and the loss is reported.
    void endBootloaderLink();
    quint64 pendingSettings() const;
    quint64 pendingUpgradeMask() const;
    bool upgradePending(quint64 bit) const;
    void answerSetting(quint64 bit, bool ok);
    void answerUpgrade(quint64 bit, bool ok);
    // A failure answer that says which step failed and why.
    void failSetting(quint64 bit, const QString& failure);
    void failUpgrade(quint64 bit, const QString& failure);
    // A failed exchange of `what` for a failure line: 1 is a controller command that
    // timed out with nothing read, the rest are USB's results.
    static QString exchangeFailure(const QString& what, int rc);
    static QString refusal(const QString& what, quint8 status);
    void reportUpgrade(bool ok, quint64 bits);
    void answerUnheardCancel();
    void failAllUpgrades();
    void failPendingRequests();
    void clearReadFlags();
    // Under the mutex: the unit's identity, versions and radio information go with its link.
    void forgetLinkedUnit();
    void releasePairingDevices();
    bool wrapsForLibrary(UsbDeviceHandle* handle) const;
    void dropLink(int interfaceNumber, int mode, bool withPairingDevices, bool keepRequests,
                  bool quiet);
    // Which claimed controller an opener keeps: one that answers the ping, the one of
    // `serial`, or any whose serial it can read (the serial read goes to `reported`).
    enum class ControllerKeep { Answering, WithSerial, Identified };
    bool openControllerOn(UsbDevice* device, const UsbDeviceDescriptor& desc, ControllerKeep keep,
                          quint32 serial, quint32* reported = nullptr);
    // ---- the wait for a unit that restarts inside a batch ----
    // Our units on the bus now, from one listing.
    QList<UsbDeviceDescriptor> ourUnitsOnBus();
    // What tells the linked unit apart, noted before it is told to restart; it comes
    // back as `comesBackAs`. `side` 0: not known.
    FollowedUnit followLinkedUnit(UnitRole comesBackAs, int side = 0);
    struct UnitWait {
        int tries = 0;
        qint64 pauseMs = 0;
        quint64 cancelBit = 0;  // the wait ends once this upgrade is no longer pending
    };
    struct UnitWaitEnd {
        enum How { Found, NotBack, Refused, Stopped, Cancelled } how = NotBack;
        int looks = 0;                          // how many looks at the bus it took
        UsbDeviceDescriptor device;             // Found: linked, quietly (a bootloader: found)
        UnitChoice telling;                     // the look that said most of why none was taken
        bool stayed = false;                    // at the last look the device the unit was was still listed
        QList<UsbDeviceDescriptor> beside;      // what appeared while it was listed: another unit's
        QList<quint32> serials;                 // controllers that answered with another serial
        QList<UsbDeviceDescriptor> otherSide;   // modules that said they are of another side
    };
    // Looks up to `tries` times, `pauseMs` apart, and links what the finder takes.
    UnitWaitEnd awaitUnit(const FollowedUnit& unit, const UnitWait& wait);
    bool takeUnit(const FollowedUnit& unit, const UsbDeviceDescriptor& device, UnitWaitEnd* end);
    // The radio module just opened is released and closed as it was found.
    void giveBackRadioModule();
    // Whether another copy's stamp keeps this one off a controller no serial tells apart.
    bool stampHoldsOff();
    void sayUnitNotTaken(const FollowedUnit& unit, const UnitWaitEnd& end);
    static QString unitWaitCause(const UnitWaitEnd& end, int tries);
    // The module back after its restart, quietly linked; false when it is not (the status
    // log says what answered instead).
    bool reconnectRestartedRadio(const FollowedUnit& unit, int tries, qint64 pauseMs);
    // Whether the device instance of the link is still on the bus.
    bool linkDevicePresent();
    // Tells the status log once per plug that a unit found on the bus could not be
    // opened or claimed, and why; `result` 0 means the unit was taken.
    void noteOpenOutcome(UsbDevice* device, const UsbDeviceDescriptor& desc, int result);
    // Tells the debug log of a unit of ours new on the bus; adds it to `ours`.
    void noteUnitFound(const UsbDeviceDescriptor& desc, QList<UsbDeviceDescriptor>* ours);
    bool isPresent(bool (*wanted)(UnitRole));
    // What of ours is on the bus, from one listing: the presence tests' answers.
    struct BusSurvey {
        bool controller = false;
        bool radioModule = false;
        bool dfuBootloader = false;
        QList<UsbDeviceDescriptor> bootloaders;
    };
    BusSurvey surveyBus();
    void scanDevices(const std::function<bool(UsbDevice*, const UsbDeviceDescriptor&)>& tryDevice);

    void connectPass();
    void radioPass();
    void controllerPass();
    bool traceLinkHolds();
    void reopenTraceSession();
    // Waits for the bootloader `unit` becomes. Fills `found`; false when the batch cannot
    // go on (its answer is sent). `droppedMode`: the link given up for the restart.
    bool waitForDfuBootloader(const FollowedUnit& unit, int droppedMode, UsbDeviceDescriptor* found);
    // The bootloader link (mode 3): kept while its device instance stays; another
    // instance is another link. False when no single bootloader can be linked.
    bool holdBootloaderLink(const QList<UsbDeviceDescriptor>& bootloaders);
    // A link dropped quietly for a restart whose unit did not come back, as a loss.
    void reportUnreportedLoss();
    // Ends a batch whose unit did not come back after a restart: answer 0x80, the loss.
    void failReconnect(const QString& cause, int mode);
    void refuseSettings(quint64 bits);
    void refuseUpgrades(quint64 bits);
    // Refuses every upgrade bit that no batch takes.
    void refuseUnbatchedUpgrades();
    // Answers a pending TCP command with its class's failure.
    void refuseTcpCommand();
    // The pending TCP command, its bit cleared; false when none is pending.
    struct TcpRequest {
        quint8 bytes[128] = {};
        int length = 0;
        QPointer<QTcpSocket> socket;
    };
    bool takeTcpRequest(TcpRequest& out);
    int radioReceive(UsbDeviceHandle* handle, quint8* buffer, int* length, int seconds, bool nameReader);
    int drainInput(UsbDeviceHandle* handle);
    int radioExchange(UsbDeviceHandle* handle, quint8 command, const QByteArray& payload,
                      bool drainFirst, int answerSeconds, quint8* out, int* outLength,
                      bool nameReader = false, quint8 echo = 0);
    // Which result a pass-through bracket returns: the radio's unless 50 failed,
    // 50's alone, or the radio's alone.
    enum BracketResult { RadioOrPassThroughOff, PassThroughOffResult, RadioResultOnly };
    int viaController(UsbDeviceHandle* handle, const std::function<int()>& radioCall,
                      BracketResult resultFrom = RadioOrPassThroughOff);
    void libraryPassThrough(UsbDeviceHandle* handle, quint8 command);
    int libraryCall(UsbDeviceHandle* handle, const std::function<int()>& call);
    int libraryControllerCommand(UsbDeviceHandle* handle, quint8 command);

    // Filled by the controller link's information, request and upgrade passes.
    enum AppliedItem { AppliedRegion, AppliedChannels, AppliedName, AppliedQuality, AppliedBroadcast };
    void applySetting(AppliedItem item);
    int radioApiSet(int id, const quint8* data, int n);
    void executeTcpCommand();
    // What the passes read of the link and the unit, copied under the mutex in one go.
    struct LinkSnapshot {
        UsbDeviceHandle* handle = nullptr;
        int model = 0;
        int side = 0;
        bool identityRead = false;
        bool radioVersionRead = false;
        bool osdNameRead = false;
        bool qualityModeRead = false;
        bool broadcastModeRead = false;
        bool radioInfoRead = false;
        bool lutSizeRead = false;
        quint8 controllerVer[2] = {};
        quint8 videoProcessorVer[3] = {};
    };
    LinkSnapshot linkSnapshot() const;
    bool controllerInfoPass();
    bool radioInfoSteps(quint64& low, quint64& high);
    void presetSteps();
    // Bytes per preset area piece (82, 85): 64 on library models, 128 on the others.
    PresetFlashImage* clearedPresetImage();
    int presetPieceSize() const;
    int presetAreaReadSteps(PresetFlashImage* image, const PresetAreaWindow& window);
    void controllerRequests();

    // The steps of the information pass and of the settings requests, each a table
    // walked in the order the unit is asked.
    bool stillPresent();
    bool readIdentity(quint64& low);
    // The settings read once the unit is known, before its component versions.
    void readIdentitySettings(quint64& low);
    bool readComponentVersions(quint64& low, quint64& high);
    bool readBleVersion(quint64& high);
    // How the radio behind the controller is reached; each step has a reader per way.
    enum class RadioReach { Library, Api, Controller };
    struct InfoPass {
        UsbDeviceHandle* handle;
        int model;
        RadioReach radio;
        quint64& low;   // information bits read on this pass
        quint64& high;  // the upper 32 of them
        quint64 failed = 0;  // the settings whose read failed on this pass
    };
    enum class StepEnd { Next, Stop, Gone };  // Stop: the pass ends here; Gone: the unit vanished
    // Where the information pass reads a setting, in the pass's order; settings that
    // share a place are read in the order of their rows.
    enum class ReadAt { Never, WithIdentity, AfterSide, BeforePresence, AfterPresence, BeforeRadioInfo };
    struct InfoStep {
        bool (PyloCommsThread::*pending)(const InfoPass&) const;  // null: on every pass
        StepEnd (PyloCommsThread::*read)(InfoPass&);
        ReadAt settings = ReadAt::Never;  // instead: the settings read at this place
    };
    // Reads the settings of one place in turn. A failed read ends only its own row; a
    // unit that vanished ends the place, and says so.
    StepEnd readSettingsAt(ReadAt at, InfoPass& pass);
    StepEnd checkPresence(InfoPass& pass);
    bool radioVersionUnread(const InfoPass& pass) const;
    StepEnd readRadioVersion(InfoPass& pass);
    bool sideUnread(const InfoPass& pass) const;
    StepEnd readSide(InfoPass& pass);
    bool radioInfoUnread(const InfoPass& pass) const;
    StepEnd readRadioInfo(InfoPass& pass);
    void listForWiredPairing();

    // What the settings requests of one pass know of the model, taken once.
    struct RequestPass {
        bool library;
        bool api;
    };
    static constexpr int NoApply = -1;
    // What a settings step did and, when it failed, why (empty: it cannot tell). The
    // cause travels with the outcome; the caller puts the step's name before it.
    struct SettingOutcome {
        bool ok = true;
        QString cause{};
    };
    // "<sent> not confirmed" unless `ok`.
    static SettingOutcome confirmed(bool ok, const QString& sent);
    // A link-library write of `what` by its result: "<what> not answered" and the like.
    static SettingOutcome libraryWritten(int result, const QString& what);

    // One setting request in every layer of the worker, in the order the controller
    // link serves them; tests/tst_worker.cpp checks every request bit has one row.
    struct SettingRow {
        quint64 bit;       // the request bit, and the information bit where it is read
        const char* name;  // before the cause in a failure line
        // What it keeps: the controller command of a one-byte setting, the value read,
        // the value to write and the read flag (cleared by a write, so it is read again).
        struct Members {
            quint8 command = 0;
            quint8 PyloCommsThread::*value = nullptr;
            quint8 PyloCommsThread::*requested = nullptr;
            bool PyloCommsThread::*readFlag = nullptr;
        } members;
        // The controller link: a write answered by its outcome, taken into use by
        // `apply` and followed by `after`; or a request with an answer rule of its own.
        struct Controller {
            SettingOutcome (PyloCommsThread::*write)(const RequestPass&, const SettingRow&) = nullptr;
            int apply = NoApply;
            void (PyloCommsThread::*after)() = nullptr;
            void (PyloCommsThread::*serve)() = nullptr;
        } controller;
        // The information pass: where, when (null: whenever its place comes) and how.
        struct Read {
            ReadAt at = ReadAt::Never;
            bool (PyloCommsThread::*unread)(const InfoPass&, const SettingRow&) const = nullptr;
            StepEnd (PyloCommsThread::*read)(InfoPass&, const SettingRow&) = nullptr;
            // Settings read before it at its place: a pass on which one of their reads
            // failed does not report this one.
            quint64 quietAfterFailed = 0;
        } info;
        // The direct radio link: what it sends and how (a success is applied when
        // `applies`); sending nothing, it is refused, with its line if it needs the controller.
        struct Radio {
            SettingOutcome (PyloCommsThread::*send)(const SettingRow&) = nullptr;
            bool applies = false;
            bool needsController = false;
        } radio;
    };
    using SettingRows = RowView<SettingRow>;
public:
    // The settings table itself: what the passes walk, and what the tests check.
    static SettingRows settingRows();

private:
    // The index of the first row whose bit is not apart from the information items
    // (settingBitApart), or -1.
    template <size_t N>
    static constexpr int firstRowNotApart(const SettingRow (&rows)[N])
    {
        for (size_t i = 0; i < N; ++i) {
            if (!settingBitApart(rows[i].bit, rows[i].info.at != ReadAt::Never))
                return int(i);
        }
        return -1;
    }
    static const SettingRow* settingRow(quint64 bit);
    void clearSettingReadFlags();
    void serveSetting(const SettingRow& row, const RequestPass& pass);
    // A read of `row` on this pass: its bit reported, unless a read it waits for failed.
    void noteSettingRead(InfoPass& pass, const SettingRow& row);

    // The steps the rows name.
    SettingOutcome writeCommandByte(const RequestPass& pass, const SettingRow& row);
    bool fanModeReadable(const InfoPass& pass, const SettingRow& row) const;
    bool onTransmitter(const InfoPass& pass, const SettingRow& row) const;
    StepEnd readCommandByte(InfoPass& pass, const SettingRow& row);
    SettingOutcome writeRegion(const RequestPass& pass, const SettingRow& row);
    void emptyPairingList();
    bool regionUnread(const InfoPass& pass, const SettingRow& row) const;
    StepEnd readRegion(InfoPass& pass, const SettingRow& row);
    SettingOutcome writeChannels(const RequestPass& pass, const SettingRow& row);
    void forgetChannelOption();
    bool channelsUnread(const InfoPass& pass, const SettingRow& row) const;
    StepEnd readChannels(InfoPass& pass, const SettingRow& row);
    StepEnd readApiChannels(InfoPass& pass);
    StepEnd readChannelCell(InfoPass& pass);
    SettingOutcome writeOsdName(const RequestPass& pass, const SettingRow& row);
    bool osdNameUnread(const InfoPass& pass, const SettingRow& row) const;
    StepEnd readOsdName(InfoPass& pass, const SettingRow& row);
    SettingOutcome writeQualityMode(const RequestPass& pass, const SettingRow& row);
    bool qualityModeUnread(const InfoPass& pass, const SettingRow& row) const;
    StepEnd readQualityMode(InfoPass& pass, const SettingRow& row);
    SettingOutcome writeBroadcastMode(const RequestPass& pass, const SettingRow& row);
    bool broadcastModeUnread(const InfoPass& pass, const SettingRow& row) const;
    StepEnd readBroadcastMode(InfoPass& pass, const SettingRow& row);
    SettingOutcome enterBleDfuMode(const RequestPass& pass, const SettingRow& row);
    SettingOutcome writeUserSignature(const RequestPass& pass, const SettingRow& row);
    SettingOutcome writeHardwareRevision(const RequestPass& pass, const SettingRow& row);
    SettingOutcome sendIrKey(const RequestPass& pass, const SettingRow& row);
    SettingOutcome sendTextCommand(const RequestPass& pass, const SettingRow& row);
    SettingOutcome startRegistration(const RequestPass& pass, const SettingRow& row);
    SettingOutcome startScanForTx(const RequestPass& pass, const SettingRow& row);
    SettingOutcome selectTransmitter(const RequestPass& pass, const SettingRow& row);
    void servePresetsRead();
    SettingOutcome writePresets(const RequestPass& pass, const SettingRow& row);
    bool sendStatusCommand(const char* line, quint8 command);
    SettingOutcome enableLut(const RequestPass& pass, const SettingRow& row);
    SettingOutcome disableLut(const RequestPass& pass, const SettingRow& row);
    SettingOutcome showSplitScreen(const RequestPass& pass, const SettingRow& row);
    SettingOutcome uploadLut(const RequestPass& pass, const SettingRow& row);
    SettingOutcome unpairAllUnits(const RequestPass& pass, const SettingRow& row);
    void serveWiredPairing();
    // The end of wired pairing touches only the extra units, so it is served before
    // the information pass and never waits for the radio reads of the unit's own pass.
    void serveWiredPairingEnd();
    // The wired-pairing list is empty, and the unit on the link, which could take
    // part, is not on it because its radio has not given its version and region.
    bool nothingToWatch() const;
    void finishWiredPairingRun();
    SettingOutcome writeTraceLevel(const RequestPass& pass, const SettingRow& row);
    SettingOutcome setTraceMode(const RequestPass& pass, const SettingRow& row);
    // The direct radio link's settings, served in the table's order; a row that sends
    // nothing there is refused (needing the controller, with its line).
    void serveRadioSettings();
    void applyOnRadioLink();
    void serveRadioSetting(const SettingRow& row);
    SettingOutcome sendRadioRegion(const SettingRow& row);
    SettingOutcome sendRadioChannels(const SettingRow& row);
    SettingOutcome sendRadioIrKey(const SettingRow& row);
    SettingOutcome sendRadioTextCommand(const SettingRow& row);
    SettingOutcome sendRadioPairMode(const SettingRow& row);
    SettingOutcome sendRadioScanForTx(const SettingRow& row);
    SettingOutcome sendRadioSelectTx(const SettingRow& row);

    void controllerUpgradeBatch();
    void radioUpgradeBatch();
    StepOutcome runDfuUpgrade(const UsbDeviceDescriptor& bootloader);
    bool awaitDfuBootloaderFrom(int mode, UsbDeviceDescriptor* found);
    // How one of the two timer-covered images is sent.
    struct TimedImage {
        int fileId = 0;
        quint8 start = 0, data = 0, end = 0;
        int startMs = 0, dataMs = 0, endMs = 0;
        qint64 announcedTotal = 0;  // of the first progress report
        qint32 timerTotal = 0;
        qint32 timerStepSize = 0;
        qint64 reportStep = 0;
        bool examineAnswers = false;
        const char* startStep = "start";  // what the start command does, in a failure line
    };
    StepOutcome sendTimedImage(const QByteArray& image, const TimedImage& how);
    bool serveDfuUpgrade(int mode);
    bool reconnectAfterRestart(const FollowedUnit& unit, int tries, bool beginUpgrade, const char* after);
    bool anyUpgradePending(quint64 bits) const;
    QByteArray upgradeImage(QByteArray* PyloCommsThread::*image) const;
    QString upgradeScript(QByteArray* PyloCommsThread::*script) const;
    // One component of an upgrade batch: its bit, its name in a failure line and either
    // how it is sent (the status line it starts with, the routine, what a success leaves
    // behind) or a routine that serves it by a rule of its own (false: the batch is
    // broken). Rows name what they set: sends(...).marksUnread(...).restartsBeforeLater().
    struct UpgradeStep {
        using Send = StepOutcome (PyloCommsThread::*)();
        using Serve = bool (PyloCommsThread::*)();
        using Flag = bool PyloCommsThread::*;

        quint64 bit = 0;
        const char* name = nullptr;
        const char* line = nullptr;
        Send send = nullptr;
        Serve serve = nullptr;
        Flag unread = nullptr;           // read again after a success
        bool restartsUnit = false;       // the unit restarts before any later component of the batch
        bool closesSession = false;      // the library's session stays shut while it runs
        Flag done = nullptr;             // set once it and its restart are over

        // This row with one field set.
        template <typename Field>
        constexpr UpgradeStep with(Field UpgradeStep::*field, Field value) const
        {
            UpgradeStep step = *this;
            step.*field = value;
            return step;
        }
        static constexpr UpgradeStep sends(quint64 bit, const char* name, const char* line, Send send)
        {
            UpgradeStep step;
            step.bit = bit;
            step.name = name;
            step.line = line;
            step.send = send;
            return step;
        }
        static constexpr UpgradeStep served(quint64 bit, const char* name, Serve serve)
        {
            UpgradeStep step;
            step.bit = bit;
            step.name = name;
            step.serve = serve;
            return step;
        }
        constexpr UpgradeStep marksUnread(Flag flag) const { return with(&UpgradeStep::unread, flag); }
        constexpr UpgradeStep restartsBeforeLater() const { return with(&UpgradeStep::restartsUnit, true); }
        constexpr UpgradeStep closesLibrarySession() const { return with(&UpgradeStep::closesSession, true); }
        constexpr UpgradeStep marksDone(Flag flag) const { return with(&UpgradeStep::done, flag); }
    };
    // The batch of each link; a table's row order is its batch's order. The controller
    // link takes every component; the radio link those it can write.
    static const UpgradeStep ControllerSteps[];
    static const UpgradeStep RadioSteps[];
    template <size_t N>
    bool runUpgradeSteps(const UpgradeStep (&steps)[N]);
    // `later`: the components after it in its batch.
    bool runUpgradeStep(const UpgradeStep& step, quint64 later);
    // The first of `mask` in the order of the batch of that link.
    static quint64 nextInBatch(quint64 mask, bool controllerLink);
    static constexpr char DfuStepName[] = "Controller bootloader";
    // For the debug log: the components of `bits` by name, and what one of them sends.
    static QString upgradeNames(quint64 bits);
    qint64 upgradeSize(quint64 bit) const;
    bool serveDfuOnController();
    bool serveDfuOnRadio();
    StepOutcome sendControllerImage();
    StepOutcome sendVideoProcessorImage();
    StepOutcome sendUsbDriverImage();
    StepOutcome sendRadioAppByController();
    StepOutcome sendRadioChipByController();
    StepOutcome sendDualRadio();
    StepOutcome sendStorageByController();
    StepOutcome sendRadioAppDirect();
    StepOutcome sendRadioChipDirect();
    StepOutcome sendStorageDirect();
    void closeLibrarySessionIfOpen();
    void runWiredPairing();
    void applyPairing(const ConnectedDevice& transmitter, const ConnectedDevice& receiver);
    void reopenLibrarySessionIfWanted();

    struct OpenRefusal {
        quint8 bus;
        quint8 address;
        int result;
    };
    // Worker thread only: the device instance of the link (controller, radio module or
    // bootloader). A quiet drop for a restart keeps it, so the reconnect knows where
    // the unit sat; a loss forgets it.
    UsbDeviceDescriptor m_linkDevice;
    bool m_linkDeviceKnown = false;
    // A quiet drop not followed by its reconnect: the window has not heard of it.
    bool m_lossUnreported = false;
    // The number of bootloaders last said to be too many to link (0: none said).
    int m_bootloadersSaid = 0;
    // The last refusal of each unit on the bus; worker thread only.
    QHash<UsbDevice*, OpenRefusal> m_openRefusals;
    // Our units on the bus at the last whole listing, and any found since; worker thread only.
    QList<UsbDeviceDescriptor> m_unitsSeen;
    UsbTransport* m_usb = nullptr;
    Clock* m_clock = nullptr;
    // The last command that timed out and its handle (worker thread only).
    UsbDeviceHandle* m_lateHandle = nullptr;
    int m_lateCommand = -1;
    // Under the mutex: the link that is up or comes next, and the link each setting
    // was chosen on, by bit number (AnyLink: not chosen on one).
    quint32 m_link = 1;
    quint32 m_settingLinks[64] = {};
    // The same for each upgrade component of the pending batch.
    quint32 m_upgradeLinks[32] = {};
    // Set in linkNumber() while no unit is linked; m_link never reaches it.
    static constexpr quint32 UnlinkedBit = 0x80000000u;
    // The serial of the unit last forgotten, for finding it again after its link was lost.
    quint32 m_reconnectSerial = 0;
    // The serial the controller of the link reported (0: not asked); a restart's drop
    // keeps it, so an upgrade batch finds its own unit again.
    quint32 m_linkSerial = 0;
    bool m_usbInitialised = false;
    bool m_wakePending = false;

public:
    // Members in the order the window and the loop know them.
    qint32 bleReadFailures = 0;
    bool running = false;
    bool stopRequested = false;
    mutable QMutex mutex;
    quint8 reconnectAttempts = 100;
    quint8 radioVersionFailures = 0;
    bool connected = false;
    UsbDeviceHandle* deviceHandle = nullptr;
    qint32 commsMode = UsbCommsNone;
    quint64 upgradeRequests = 0;
    // Bits a cancel cleared that no answer has covered yet.
    quint64 cancelledUpgrades = 0;
    quint64 settingRequests = 0;
    bool modelFromWindow = false;
    bool identityRead = false;
    PyloModelInfo deviceModel;
    quint8 controllerVer[2] = {};
    quint8 videoProcessorVer[3] = {};
    quint8 usbDriverVer[3] = {};
    quint8 radioVer[3] = {};
    quint8 radioInfoBlock[4] = {};
    quint8 bleVer[2] = {};
    QByteArray* fx3Image = nullptr;
    QByteArray* fpgaImage = nullptr;
    QByteArray* xmegaImage = nullptr;
    QByteArray* appScript = nullptr;
    QByteArray* appImage = nullptr;
    QByteArray* macImage = nullptr;
    QByteArray* storageScript = nullptr;
    QString dualImagePath;
    quint8 regionValue = 0;
    quint8 channelOptionValue = 0;
    quint8 channelOptionRequest = 0;
    quint8 channelListValue[52] = {};
    quint8 fanModeValue = 0;
    quint8 audioPhaseValue = 0;
    quint8 qualityModeValue = 0;
    quint8 broadcastModeValue = 0;
    quint8 regionRequest = 0;
    quint8 regionBandValue = 0;
    quint8 channelListRequest[52] = {};
    qint8 channelCount = 0;
    quint8 fanModeRequest = 0;
    quint8 userSignature[5] = {};
    char hardwareRevision[5] = {};
    char osdNameBuffer[30] = {};
    // Apart from the name read, so a refused name is never shown as the unit's.
    char osdNameRequest[30] = {};
    quint8 audioPhaseRequest = 0;
    quint8 qualityModeRequest = 0;
    quint8 broadcastModeRequest = 0;
    quint8 irKeyRequest = 0;
    qint8 wiredPairingRequest = 0;
    // The run of the last mode-2 request has ended; the next request clears it.
    bool wiredPairingRunDone = false;
    quint8 traceLevelRequest = 0;
    bool traceOnRequest = false;
    QString appTraceFile;
    QString macTraceFile;
    bool fanModeRead = false;
    bool audioPhaseRead = false;
    bool osdNameRead = false;
    bool qualityModeRead = false;
    bool broadcastModeRead = false;
    bool controllerVersionRead = false;
    bool usbDriverVersionRead = false;
    bool videoProcessorVersionRead = false;
    bool sideRead = false;
    bool radioVersionRead = false;
    bool radioInfoRead = false;
    bool channelListRead = false;
    bool channelOptionRead = false;
    bool regionRead = false;
    bool bleVersionRead = false;
    bool lutSizeRead = false;
    bool videoProcessorUpgraded = false;
    bool presetCheckPending = false;
    int presetLutSize = 17;  // the unit's preset LUT size per axis
    std::atomic<bool> pairingAbort{false};
    quint8 tcpRequest[128] = {};
    quint16 tcpRequestLength = 0;
    QPointer<QTcpSocket> tcpSocket;
    qint32 sideValue = 0;
    QString textCommand;
    std::unique_ptr<SharedStamp> sharedStamp;
    std::unique_ptr<QEventLoop> waitLoop;  // the worker thread's own, made and let go there
    QWaitCondition requestCondition;
    qint32 timerSteps = 0;
    qint32 timerStepSize = 0;
    qint32 timerTotal = 0;
    bool firstGenQuestionFlag = false;
    QByteArray* dualImage = nullptr;
    bool traceSessionWanted = false;
    PresetFlashImage* presetImage = nullptr;
    QList<ConnectedDevice>* pairingDevices = nullptr;
};

// The settings requests, one row each in the order the controller link serves them:
// what each keeps, how it is written there, read by the information pass and sent on
// the direct radio link. A new setting is a row here and its members above.
inline PyloCommsThread::SettingRows PyloCommsThread::settingRows()
{
    using namespace SettingRequestBits;
    using T = PyloCommsThread;
    using M = SettingRow::Members;
    using C = SettingRow::Controller;
    using R = SettingRow::Read;
    using Radio = SettingRow::Radio;
    static constexpr SettingRow rows[] = {
        {Region, "Region", M{0, &T::regionValue, &T::regionRequest, &T::regionRead},
         C{&T::writeRegion, AppliedRegion, &T::emptyPairingList},
         R{ReadAt::BeforePresence, &T::regionUnread, &T::readRegion}, Radio{&T::sendRadioRegion, true}},
        {FanMode, "Fan mode", M{CmdFanMode, &T::fanModeValue, &T::fanModeRequest, &T::fanModeRead},
         C{&T::writeCommandByte}, R{ReadAt::WithIdentity, &T::fanModeReadable, &T::readCommandByte},
         Radio{nullptr, false, true}},
        {BleDfuMode, nullptr, M{}, C{&T::enterBleDfuMode}, R{}, Radio{}},
        {UserSignature, nullptr, M{}, C{&T::writeUserSignature}, R{}, Radio{}},
        {HardwareRevision, nullptr, M{}, C{&T::writeHardwareRevision}, R{}, Radio{}},
        {AudioPhase, "Audio phase", M{CmdAudioPhase, &T::audioPhaseValue, &T::audioPhaseRequest, &T::audioPhaseRead},
         C{&T::writeCommandByte}, R{ReadAt::WithIdentity, &T::onTransmitter, &T::readCommandByte, FanMode},
         Radio{nullptr, false, true}},
        {OsdName, "Display name", M{0, nullptr, nullptr, &T::osdNameRead}, C{&T::writeOsdName, AppliedName},
         R{ReadAt::AfterPresence, &T::osdNameUnread, &T::readOsdName}, Radio{}},
        {HighQualityMode, "Quality mode",
         M{0, &T::qualityModeValue, &T::qualityModeRequest, &T::qualityModeRead},
         C{&T::writeQualityMode, AppliedQuality}, R{ReadAt::BeforeRadioInfo, &T::qualityModeUnread, &T::readQualityMode},
         Radio{}},
        {BroadcastMode, "Broadcast mode",
         M{0, &T::broadcastModeValue, &T::broadcastModeRequest, &T::broadcastModeRead},
         C{&T::writeBroadcastMode, AppliedBroadcast},
         R{ReadAt::AfterPresence, &T::broadcastModeUnread, &T::readBroadcastMode}, Radio{}},
        {Channels, "Channels", M{0, nullptr, nullptr, &T::channelListRead},
         C{&T::writeChannels, AppliedChannels, &T::forgetChannelOption},
         R{ReadAt::AfterSide, &T::channelsUnread, &T::readChannels}, Radio{&T::sendRadioChannels, true}},
        {IrKey, "Infrared key", M{}, C{&T::sendIrKey}, R{}, Radio{&T::sendRadioIrKey}},
        {SendMessage, "Send message", M{}, C{&T::sendTextCommand}, R{}, Radio{&T::sendRadioTextCommand}},
        {StartRegistration, "Pair mode", M{}, C{&T::startRegistration}, R{}, Radio{&T::sendRadioPairMode}},
        {ScanForTx, "Scan for transmitters", M{}, C{&T::startScanForTx}, R{}, Radio{&T::sendRadioScanForTx}},
        {SelectTx, "Select transmitter", M{}, C{&T::selectTransmitter}, R{}, Radio{&T::sendRadioSelectTx}},
        {PresetsRead, nullptr, M{}, C{nullptr, NoApply, nullptr, &T::servePresetsRead}, R{}, Radio{}},
        {PresetsWrite, nullptr, M{}, C{&T::writePresets}, R{}, Radio{}},
        {LutOn, nullptr, M{}, C{&T::enableLut}, R{}, Radio{}},
        {LutOff, nullptr, M{}, C{&T::disableLut}, R{}, Radio{}},
        {SplitScreen, nullptr, M{}, C{&T::showSplitScreen}, R{}, Radio{}},
        {LutUpload, nullptr, M{}, C{&T::uploadLut}, R{}, Radio{}},
        {UnpairAll, "Unpair all", M{}, C{&T::unpairAllUnits}, R{}, Radio{}},
        {WiredPairing, nullptr, M{}, C{nullptr, NoApply, nullptr, &T::serveWiredPairing}, R{}, Radio{}},
        {TraceLevel, "Trace level", M{}, C{&T::writeTraceLevel}, R{}, Radio{}},
        {TraceMode, "Trace mode", M{}, C{&T::setTraceMode}, R{}, Radio{}},
        {TcpCommand, nullptr, M{}, C{nullptr, NoApply, nullptr, &T::executeTcpCommand}, R{}, Radio{}},
    };
    static_assert(firstRowNotApart(rows) < 0,
                  "a setting row's bit is an item that is only read (DeviceInfoBits::ReadOnlyItems), or a setting "
                  "the information pass reads is not among DeviceInfoBits::SettingItems");
    return SettingRows(rows);
}

// Intel HEX downloads start without an upper address.
void resetHexUpperAddress();

// The one worker of the process; set by the window before the worker starts.
extern PyloCommsThread* commsThreadInstance;
