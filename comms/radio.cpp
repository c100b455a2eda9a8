// The radio module's command set: the frame transport, the routines on the current
// link, their pass-through forms and the link-library routines of the newest models.

#include "controllerframe.h"
#include "linklibrary.h"
#include "pylocommsthread.h"
#include "pylomodels.h"
#include "radioframe.h"
#include "commslog.h"

#include <QMutexLocker>

#include <cstring>

namespace {

// Seconds allowed for one frame to go out; pylo_radio_send turns it into 10000 ms.
constexpr int WriteSeconds = 10;
constexpr int DrainReadSize = 1024;
// The silence that ends a drain. A link that is already quiet still costs a drained exchange this
// wait before its frame is sent.
constexpr int DrainReadMs = 1000;
// A module that streams traces never goes quiet; the drain gives up after this many reads.
constexpr int DrainMaxReads = 64;

// Puts a three-byte head before the value: the operation (1 sets, 2 gets) and the id, low byte
// first. Setting id 0x0123 to the byte 05 gives 01 23 01 05. A null or empty value leaves the head
// alone.
QByteArray apiPayload(quint8 operation, int id, const quint8* data, int n)
{
    QByteArray p;
    p.append(char(operation));
    p.append(char(id & 0xFF));
    p.append(char((id >> 8) & 0xFF));
    if (data && n > 0)
        p.append(reinterpret_cast<const char*>(data), n);
    return p;
}

// The cell number goes low byte first, so cell 0x0102 starts the payload with 02 01. A read sends
// these two bytes and nothing more.
QByteArray cellPayload(quint16 cell, const quint8* data, int n)
{
    QByteArray p;
    p.append(char(cell & 0xFF));
    p.append(char(cell >> 8));
    if (data && n > 0)
        p.append(reinterpret_cast<const char*>(data), n);
    return p;
}

// The pointer belongs to the array and holds only while the array lives unchanged. For an empty
// array it is not null, so the size has to travel with it.
const quint8* u8(const QByteArray& a)
{
    return reinterpret_cast<const quint8*>(a.constData());
}

// The upper address of Intel HEX downloads, kept between records.
quint16 hexUpperAddress = 0;

} // namespace

// Call this before a new download. The address is one variable for the whole process, not one per
// handle, so it would otherwise carry over from the previous file into the first records of the
// next.
void resetHexUpperAddress()
{
    hexUpperAddress = 0;
}

// ---- transport ----

int PyloCommsThread::pylo_radio_send(UsbDeviceHandle* handle, quint8* frame, int seconds)
{
    // The frame is finished in place, so the caller's buffer must be writable. The transfer size
    // is then taken from the payload length in byte 3 plus the fixed overhead, and the buffer must
    // hold that many bytes.
    completeRadioFrame(frame);
    int sent = 0;
    const int rc = m_usb->bulkTransfer(handle, UsbEndpointOut, frame, frame[3] + RadioFrameOverhead,
                                       &sent, unsigned(qMax(seconds, 1) * 1000));
    return rc == 0 ? 0 : rc;
}

// On entry buffer[0] names the command whose answer is wanted and *length is the capacity. Returns
// 0 for an answer, -1 for a timeout, an interrupted read or an answer the scanner rejects, and the
// USB error otherwise.
int PyloCommsThread::radioReceive(UsbDeviceHandle* handle, quint8* buffer, int* length,
                                  int seconds, bool nameReader)
{
    RadioAnswerScanner scanner(buffer[0], nameReader);
    // Time is counted in whole seconds, so the limit is approximate. With 10 seconds allowed and a
    // start at 5.9 s, an incomplete answer arriving at 15.0 s already counts as 10 seconds elapsed
    // and ends the wait after 9.1.
    const qint64 startSeconds = m_clock->steadyMs() / 1000;
    quint8 read[RadioAnswerCapacity];
    for (;;) {
        const qint64 elapsed = m_clock->steadyMs() / 1000 - startSeconds;
        // Each read gets only what is left of the total, so a module that sends fragments cannot
        // restart the full wait: after 3 of 10 seconds the next read may take 7000 ms.
        const qint64 waitMs = (seconds - elapsed) * 1000;
        if (waitMs <= 0)
            return -1;
        int got = 0;
        const int rc = readInSlices(handle, read, sizeof read, &got, waitMs);
        if (rc == UsbErrorTimeout || rc == UsbErrorInterrupted)
            return -1;
        if (rc != 0)
            return rc;
        // The scanner lives outside the loop and keeps what it was fed, so an answer may be spread
        // over several reads.
        switch (scanner.feed(read, got)) {
        case RadioAnswerScanner::NeedMore:
            continue;
        case RadioAnswerScanner::Answer: {
            // The payload is written from byte 0 and replaces the expected command there. A buffer
            // used for a second receive needs its first byte set again.
            const QByteArray payload = scanner.payload();
            const int capacity = (length && *length > 0) ? *length : 0;
            const int n = qMin(payload.size(), capacity);
            if (n > 0)
                std::memcpy(buffer, payload.constData(), size_t(n));
            // This is the length the answer declares, not the number of bytes copied. With a
            // capacity of 3 and a five-byte payload declared as 5, three bytes are copied and 5 is
            // reported, so callers must limit it themselves.
            if (length)
                *length = scanner.declaredLength();
            return 0;
        }
        default:
            return -1;
        }
    }
}

// The caller must put the expected command into buffer[0] first, since radioReceive takes it from
// there.
int PyloCommsThread::pylo_radio_recv(UsbDeviceHandle* handle, quint8* buffer, int* length, int seconds)
{
    return radioReceive(handle, buffer, length, seconds, false);
}

int PyloCommsThread::pylo_name_recv(quint8* buffer, int* length, int seconds)
{
    return radioReceive(deviceHandle, buffer, length, seconds, true);
}

// Reads and discards input until a read times out or brings nothing. Reaching the read limit also
// returns 0, so a module that keeps streaming does not block the exchange; an interrupted read is
// passed on as an error, unlike in radioReceive.
int PyloCommsThread::drainInput(UsbDeviceHandle* handle)
{
    quint8 buffer[DrainReadSize];
    for (int i = 0; i < DrainMaxReads; ++i) {
        int got = 0;
        const int rc = readInSlices(handle, buffer, sizeof buffer, &got, DrainReadMs);
        if (rc == UsbErrorTimeout || (rc == 0 && got == 0))
            return 0;
        if (rc != 0)
            return rc;
    }
    return 0;
}

int PyloCommsThread::pylo_clear_cmd()
{
    return drainInput(deviceHandle);
}

// Sends the bytes as they are, without completing a frame, and reads no answer.
int PyloCommsThread::pylo_write_raw(const quint8* data, int length, int seconds)
{
    int sent = 0;
    const unsigned timeout = unsigned(qMax(seconds, 1) * 1000);
    int rc = m_usb->bulkTransfer(deviceHandle, UsbEndpointOut, const_cast<quint8*>(data), length,
                                 &sent, timeout);
    // A transfer that exactly fills one packet has no short packet to mark its end, so in
    // controller mode an empty one follows. Its result then replaces that of the first transfer.
    if (rc == 0 && length == UsbPacketSize && usbCommsMode() == UsbCommsController)
        rc = m_usb->bulkTransfer(deviceHandle, UsbEndpointOut, nullptr, 0, &sent, timeout);
    return rc;
}

// One exchange: optional drain, the frame, and its answer into `out` (capacity in
// *outLength; on return the bytes copied, never more than arrived).
int PyloCommsThread::radioExchange(UsbDeviceHandle* handle, quint8 command, const QByteArray& payload,
                                   bool drainFirst, int answerSeconds, quint8* out, int* outLength,
                                   bool nameReader, quint8 echo)
{
    // An answer left over from an earlier exchange could carry the same command and be taken for
    // this one. Callers that pass false skip the drain and its quiet wait.
    if (drainFirst && drainInput(handle) != 0) {
        if (command == RadioVersion)
            qCDebug(lcRadio) << "pylo_clear_cmd failed";
        return 1;
    }
    // A local copy is needed because pylo_radio_send completes the frame in place. From here on
    // every failure is returned as 1, whatever the USB error was.
    QByteArray frame = buildRadioFrame(command, payload);
    if (pylo_radio_send(handle, radioFrameBytes(frame), WriteSeconds) != 0)
        return 1;
    quint8 answer[RadioAnswerCapacity];
    // An echo of 0 means the answer is expected under the command that was sent; another value
    // lets the module answer under a different one.
    answer[0] = echo ? echo : command;
    int length = sizeof answer;
    if (radioReceive(handle, answer, &length, answerSeconds, nameReader) != 0)
        return 1;
    if (outLength) {
        // The declared length is cut first to the local buffer and then to the caller's capacity.
        // An answer of 6 bytes for a capacity of 3 copies 3 and reports 3; a negative capacity
        // counts as 0.
        const int copied = qMin(qMin(length, int(sizeof answer)), qMax(*outLength, 0));
        if (out && copied > 0)
            std::memcpy(out, answer, size_t(copied));
        *outLength = copied;
    }
    return 0;
}

// ---- routines on the current link ----

int PyloCommsThread::pylo_api_set(UsbDeviceHandle* handle, int id, const quint8* data, int n)
{
    // The answer is awaited but its content is dropped, so 0 means that the module answered, not
    // that the new value was read back.
    return radioExchange(handle, RadioApi, apiPayload(1, id, data, n), true, 10, nullptr, nullptr);
}

int PyloCommsThread::pylo_api_get(UsbDeviceHandle* handle, int id, const quint8* request, int n,
                                  quint8* out, int* outLength)
{
    // The answer is taken at full size first, so that the repeated request can be cut off before
    // the caller's capacity is applied.
    quint8 answer[RadioAnswerCapacity];
    int length = sizeof answer;
    if (radioExchange(handle, RadioApi, apiPayload(2, id, request, n), true, 10, answer, &length) != 0)
        return 1;
    // The first three answer bytes repeat the request; the value follows.
    const int value = qMax(length - 3, 0);
    // An answer of 8 bytes holds a value of 5; with a capacity of 4, four are copied and reported.
    // An answer of 3 bytes or fewer still returns 0 with a length of 0, so callers must look at
    // the length.
    const int copied = outLength ? qMin(value, qMax(*outLength, 0)) : 0;
    if (out && copied > 0)
        std::memcpy(out, answer + 3, size_t(copied));
    if (outLength)
        *outLength = copied;
    return 0;
}

int PyloCommsThread::pylo_debug_set(UsbDeviceHandle* handle, bool on)
{
    // The value is inverted: 0 turns the trace output on and 1 turns it off. The outcome of the
    // set is ignored and 0 is returned regardless.
    const quint8 data[2] = {quint8(on ? 0 : 1), 0};
    qCDebug(lcRadio).noquote() << QStringLiteral("PyloCommsThread::pylo_debug_set %1 %2").arg(data[0]).arg(data[1]);
    pylo_api_set(handle, RadioApiId::TraceOutputSet, data, 2);
    return 0;
}

// Sends the same set request count + 1 times and then waits for one answer; a count of 3 gives
// four frames. It drains once, before the first frame, so the repeats follow each other without a
// quiet wait.
int PyloCommsThread::pylo_api_set_repeated(UsbDeviceHandle* handle, int id, const quint8* data,
                                           int n, int count)
{
    if (drainInput(handle) != 0)
        return 1;
    const QByteArray payload = apiPayload(1, id, data, n);
    int last = 0;
    for (int i = 0; i <= count; ++i) {
        if (i > 0)
            qCDebug(lcRadio) << "Sending again" << i - 1;
        QByteArray frame = buildRadioFrame(RadioApi, payload);
        // Only the last send decides whether the answer is awaited; an earlier one that failed is
        // made up for by a later one.
        last = pylo_radio_send(handle, radioFrameBytes(frame), WriteSeconds);
    }
    if (last != 0)
        return 1;
    quint8 answer[RadioAnswerCapacity];
    answer[0] = RadioApi;
    int length = sizeof answer;
    // Further answers to the repeated frames may still arrive after this one. They stay in the
    // input until a later drain or receive reads them.
    return radioReceive(handle, answer, &length, 10, false) == 0 ? 0 : 1;
}

int PyloCommsThread::pylo_debug_set_repeated(UsbDeviceHandle* handle, bool on, int count)
{
    const quint8 data[2] = {quint8(on ? 0 : 1), 0};
    pylo_api_set_repeated(handle, RadioApiId::TraceOutputSet, data, 2, count);
    return 0;
}

// Makes up to five attempts and accepts only a one-byte, non-zero answer, because 0 is
// SideUnknown. On failure, or when a stop ends the pause between attempts, *side keeps its old
// value.
int PyloCommsThread::pylo_get_side(int* side)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        quint8 value = 0;
        // Set anew for each attempt, since the exchange replaces the capacity with the number of
        // bytes copied.
        int length = 1;
        if (radioExchange(deviceHandle, RadioSide, QByteArray(), false, 10, &value, &length) == 0
            && length == 1 && value != 0) {
            if (side)
                *side = value;
            return 0;
        }
        if (!sleepUnlessStopped(4))
            break;
    }
    return 1;
}

int PyloCommsThread::pylo_storage_set(quint16 cell, const quint8* data, int n)
{
    return radioExchange(deviceHandle, RadioStorageSet, cellPayload(cell, data, n), true, 10, nullptr, nullptr);
}

int PyloCommsThread::pylo_storage_get(quint16 cell, quint8* out, int* outLength)
{
    // The answer is handed over from its first byte; unlike in pylo_api_get, no head is cut off.
    return radioExchange(deviceHandle, RadioStorageGet, cellPayload(cell, nullptr, 0), true, 10, out, outLength);
}

int PyloCommsThread::pylo_storage_restore()
{
    // The command depends on the model already recorded: 1906 lies in the radio-API range and
    // takes the API form, while 2511 or a model still at 0 takes the other. The answer may take 50
    // seconds, not the usual 10.
    const quint8 command = modelFeatures(modelInfo().model).apiRadio ? RadioApiStorageRestore : RadioStorageRestore;
    return radioExchange(deviceHandle, command, QByteArray(), true, 50, nullptr, nullptr);
}

int PyloCommsThread::pylo_get_version(UsbDeviceHandle* handle, quint8* out, int* outLength)
{
    int length = outLength ? *outLength : 0;
    // An empty answer is a failure here, and so is a null outLength, which leaves a capacity of 0.
    // On failure *outLength is not changed.
    if (radioExchange(handle, RadioVersion, QByteArray(), true, 10, out, &length) != 0 || length == 0)
        return 1;
    if (outLength)
        *outLength = length;
    return 0;
}

int PyloCommsThread::pylo_get_info_block(quint8* out, int* outLength, bool four)
{
    // The third byte is 04 or 03 as asked. A caller that passes four should offer room for four
    // bytes, as the pass-through form does.
    const QByteArray payload = QByteArray::fromHex(four ? "10000400" : "10000300");
    int length = outLength ? *outLength : 0;
    if (radioExchange(deviceHandle, RadioMemoryRead, payload, true, 20, out, &length) != 0 || length == 0)
        return 1;
    if (outLength)
        *outLength = length;
    return 0;
}

int PyloCommsThread::pylo_set_osd_name(const char* name, int n)
{
    // The third byte, 0x1E, is 30, the size of the text that follows. The text is therefore padded
    // with zeros to 30 bytes, and a longer name is cut.
    QByteArray payload = QByteArray::fromHex("50301E00");
    QByteArray text(30, '\0');
    // The bound keeps a negative n from becoming a huge size and a long one from overrunning the
    // text. A null name sends 30 zeros; a name of 30 bytes or more leaves no closing zero.
    if (name)
        std::memcpy(text.data(), name, size_t(qBound(0, n, 30)));
    payload += text;
    return radioExchange(deviceHandle, RadioMemoryWrite, payload, true, 10, nullptr, nullptr, true);
}

int PyloCommsThread::pylo_get_osd_name(quint8* out, int* outLength)
{
    return radioExchange(deviceHandle, RadioMemoryRead, QByteArray::fromHex("50301E00"), true, 10, out,
                         outLength, true);
}

int PyloCommsThread::pylo_send_ir_key(quint8 key)
{
    QByteArray payload = QByteArray::fromHex("FF0000000800");
    payload.append(char(key));
    // No drain comes first, which keeps key sequences from gaining a quiet wait before each key.
    return radioExchange(deviceHandle, RadioIrKey, payload, false, 20, nullptr, nullptr);
}

int PyloCommsThread::pylo_start_pairing()
{
    return radioExchange(deviceHandle, RadioPairMode, QByteArray(), false, 20, nullptr, nullptr);
}

int PyloCommsThread::pylo_select_tx()
{
    // The key has to go out twice, and only the second result is reported.
    pylo_send_ir_key(8);
    return pylo_send_ir_key(8);
}

int PyloCommsThread::pylo_scan_for_tx()
{
    struct Step {
        quint8 key;
        int pauseMs;
    };
    // Plays a fixed run of seven keys with pauses that add up to 5150 ms. The order and the pauses
    // belong together; the last key has none, so nothing is waited for after it.
    static const Step steps[] = {{11, 500}, {11, 500}, {2, 700}, {8, 700}, {8, 2000}, {11, 750}, {30, 0}};
    for (const Step& step : steps) {
        // A key without an acknowledgement is reported but does not end the run, and the routine
        // returns 0 even then or after a stop.
        if (pylo_send_ir_key(step.key) != 0)
            emit sendDebugOutput(QStringLiteral("Scan for TX - remote key %1 not acknowledged\n").arg(step.key));
        if (step.pauseMs && !sleepUnlessStopped(step.pauseMs))
            break;
    }
    return 0;
}

// On a direct link the restart takes the USB device away, so the unit is noted, the link dropped
// and the module looked for again. Through the controller the link stays up, and the work ends
// once the restart frame has been sent and its answer awaited.
int PyloCommsThread::pylo_mirano_system_restart(UsbDeviceHandle* handle, bool announce)
{
    // Only this module comes back on this link: what tells it apart is noted before it goes.
    const bool direct = usbCommsMode() != UsbCommsController;
    FollowedUnit unit;
    if (direct) {
        int side;
        {
            QMutexLocker lock(&mutex);
            // A side that has not been read is passed as 0. The lock covers just this copy and is
            // released before followLinkedUnit is called.
            side = sideRead ? sideValue : 0;
        }
        unit = followLinkedUnit(UnitRole::RadioModule, side);
    }
    m_clock->sleepMs(250);
    QByteArray frame = buildRadioFrame(RadioRestart);
    if (pylo_radio_send(handle, radioFrameBytes(frame), WriteSeconds) != 0)
        return 1;
    m_clock->sleepMs(250);
    quint8 answer[RadioAnswerCapacity];
    answer[0] = RadioRestart;
    int length = sizeof answer;
    // The result is ignored, because a module that is restarting may go away before it answers.
    radioReceive(handle, answer, &length, 10, false);
    m_clock->sleepMs(250);

    if (!direct)
        return 0;
    // The old handle belongs to the device before its restart, so it is given up before the
    // reconnect. viaController relies on seeing this change.
    if (isConnected())
        dropRadioLink(true, true);
    if (announce)
        emit upgradeProgess(0, 0, UpgradeRequestBits::RadioRestart);
    return reconnectRestartedRadio(unit, 5, 2000) ? 0 : 1;
}

int PyloCommsThread::pylo_send_hex_record(const QByteArray& line)
{
    // Lines must come in file order: Intel HEX data records carry only the low 16 bits of an
    // address, and the upper part comes from an earlier record through hexUpperAddress.
    HexRecordFrame record = hexLineToRadioFrame(line, hexUpperAddress);
    if (record.result < 0)
        qCDebug(lcRadio).noquote() << QStringLiteral("pylo_send_hex_record: line refused (%1)")
                                  .arg(hexLineFaultText(record.fault));
    // Any result other than 0 ends here without sending, and a positive one is returned without a
    // log line. A converted record is sent without waiting for an answer.
    if (record.result != 0)
        return record.result;
    return pylo_radio_send(deviceHandle, radioFrameBytes(record.frame), WriteSeconds);
}

// ---- pass-through forms (mode 1) ----

int PyloCommsThread::viaController(UsbDeviceHandle* handle, const std::function<int()>& radioCall,
                                   BracketResult resultFrom)
{
    // Handle and connection state are compared under one lock, because the radio call may change
    // both. The lock is not held during the call itself.
    const auto isLinkHandle = [this, handle] {
        QMutexLocker lock(&mutex);
        return connected && deviceHandle == handle;
    };
    // An extra unit's handle (wired pairing) is not the link's and stays open.
    const bool linkHandle = isLinkHandle();
    // If pass-through cannot be switched on, the radio call is not made and no switch-off follows.
    const int on = pylo_passthrough_on(handle, 7000);
    if (on != 0)
        return on;
    const int result = radioCall();
    // A radio restart on a direct link closes the handle it was given.
    if (linkHandle && !isLinkHandle())
        return result;
    // Sent even when the radio call failed, or the controller would stay in pass-through and later
    // controller commands would not reach it.
    const int off = pylo_passthrough_off(handle, 7000);
    if (resultFrom == RadioResultOnly)
        return result;
    // Without a special mode, a failed switch-off outranks the radio result: radio 0 and off 5
    // return 5, while radio 1 and off 0 return 1. PassThroughOffResult drops the radio result
    // altogether.
    if (resultFrom == PassThroughOffResult || off != 0)
        return off;
    return result;
}

int PyloCommsThread::pylo_storage_set_via_controller(quint16 cell, const quint8* data, int n)
{
    // Capturing by reference works here and in the forms below because viaController runs the call
    // before it returns.
    return viaController(deviceHandle, [&] { return pylo_storage_set(cell, data, n); });
}

int PyloCommsThread::pylo_storage_get_via_controller(quint16 cell, quint8* out, int* outLength)
{
    return viaController(deviceHandle, [&] { return pylo_storage_get(cell, out, outLength); });
}

int PyloCommsThread::pylo_storage_restore_via_controller()
{
    return viaController(deviceHandle, [&] { return pylo_storage_restore(); });
}

int PyloCommsThread::pylo_get_side_via_controller(int* side)
{
    return viaController(deviceHandle, [&] { return pylo_get_side(side); });
}

int PyloCommsThread::pylo_mirano_system_restart_via_controller(UsbDeviceHandle* handle, bool announce)
{
    return viaController(handle, [&] { return pylo_mirano_system_restart(handle, announce); });
}

int PyloCommsThread::pylo_set_osd_name_via_controller(const char* name, int n)
{
    return viaController(deviceHandle, [&] { return pylo_set_osd_name(name, n); });
}

int PyloCommsThread::pylo_get_osd_name_via_controller(quint8* out, int* outLength)
{
    return viaController(deviceHandle, [&] {
        const int capacity = outLength ? *outLength : 0;
        int result = 1;
        // Up to four reads share one pass-through bracket, each starting with the caller's full
        // capacity.
        for (int attempt = 0; attempt < 4 && result != 0; ++attempt) {
            if (outLength)
                *outLength = capacity;
            result = pylo_get_osd_name(out, outLength);
        }
        return result;
    });
}

int PyloCommsThread::pylo_debug_set_via_controller(bool on)
{
    return viaController(deviceHandle, [&] { return pylo_debug_set(deviceHandle, on); });
}

int PyloCommsThread::pylo_debug_set_repeated_via_controller(UsbDeviceHandle* handle, bool on, int count)
{
    const quint8 data[2] = {quint8(on ? 0 : 1), 0};
    // Calls the API form directly, yet the radio result is still dropped: only the switch-off
    // decides what is returned.
    return viaController(handle, [&] { return pylo_api_set_repeated(handle, RadioApiId::TraceOutputSet, data, 2, count); },
                         PassThroughOffResult);
}

int PyloCommsThread::pylo_api_set_repeated_via_controller(UsbDeviceHandle* handle, int id,
                                                          const quint8* data, int n, int count)
{
    return viaController(handle, [&] { return pylo_api_set_repeated(handle, id, data, n, count); });
}

// Library models carry API frames wrapped in a controller-style header.
static QByteArray libraryWrapped(bool library, const quint8* data, int n)
{
    QByteArray out;
    if (library) {
        out.append(char(0x12));
        out.append(char(0x34));
        out.append(char(0x01));
        // The length is high byte first, the opposite of the id in apiPayload: 300 bytes give 01
        // 2C. An empty request to a library model still carries this five-byte header; other
        // models get their data unchanged.
        out.append(char((n >> 8) & 0xFF));
        out.append(char(n & 0xFF));
    }
    if (data && n > 0)
        out.append(reinterpret_cast<const char*>(data), n);
    return out;
}

// Only the main unit can be a library model here: extra units of the wired-pairing
// list reach their radio this way only when they are radio-API models.
bool PyloCommsThread::wrapsForLibrary(UsbDeviceHandle* handle) const
{
    // Handle and model are read under one lock so that they belong to the same unit.
    QMutexLocker lock(&mutex);
    return handle == deviceHandle && modelFeatures(deviceModel.model).libraryRadio;
}

int PyloCommsThread::pylo_api_set_via_controller(UsbDeviceHandle* handle, int id, const quint8* data, int n)
{
    // Wrapped before the bracket, so the lock in wrapsForLibrary is free again when viaController
    // takes it. The retry below reuses the same bytes.
    const QByteArray wrapped = libraryWrapped(wrapsForLibrary(handle), data, n);
    return viaController(handle, [&] {
        if (pylo_api_set(handle, id, u8(wrapped), wrapped.size()) == 0)
            return 0;
        return pylo_api_set(handle, id, u8(wrapped), wrapped.size());
    });
}

int PyloCommsThread::pylo_api_get_via_controller(UsbDeviceHandle* handle, int id, const quint8* request,
                                                 int n, quint8* out, int* outLength)
{
    const QByteArray wrapped = libraryWrapped(wrapsForLibrary(handle), request, n);
    const int capacity = outLength ? *outLength : 0;
    return viaController(handle, [&] {
        // A failed read is tried once more inside the same bracket, with the capacity put back
        // first.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (outLength)
                *outLength = capacity;
            if (pylo_api_get(handle, id, u8(wrapped), wrapped.size(), out, outLength) == 0)
                return 0;
        }
        return 1;
    });
}

// Both reads leave zeros behind when they fail, also when the bracket does.
int PyloCommsThread::pylo_get_version_via_controller(UsbDeviceHandle* handle, quint8 out3[3])
{
    // Clearing first also covers a short answer: two bytes received leave the third at 0 and still
    // count as success.
    std::memset(out3, 0, 3);
    return viaController(handle, [&] {
        int length = 3;
        const int rc = pylo_get_version(handle, out3, &length);
        if (rc != 0)
            std::memset(out3, 0, 3);
        return rc;
    }, RadioResultOnly);
}

int PyloCommsThread::pylo_get_info_block_via_controller(quint8 out4[4])
{
    std::memset(out4, 0, 4);
    return viaController(deviceHandle, [&] {
        int length = 4;
        const int rc = pylo_get_info_block(out4, &length, true);
        if (rc != 0)
            std::memset(out4, 0, 4);
        // With RadioResultOnly a failed switch-off does not hide a block that was read.
        return rc;
    }, RadioResultOnly);
}

int PyloCommsThread::pylo_send_ir_key_via_controller(quint8 key)
{
    return viaController(deviceHandle, [&] { return pylo_send_ir_key(key); });
}

int PyloCommsThread::pylo_select_tx_via_controller()
{
    return viaController(deviceHandle, [&] {
        pylo_send_ir_key(8);
        pylo_send_ir_key(8);
        return 0;
    }, PassThroughOffResult);
}

int PyloCommsThread::pylo_start_pairing_via_controller()
{
    return viaController(deviceHandle, [&] { return pylo_start_pairing(); });
}

int PyloCommsThread::pylo_scan_for_tx_via_controller()
{
    return viaController(deviceHandle, [&] { return pylo_scan_for_tx(); });
}

// ---- link-library routines (library models) ----

int PyloCommsThread::pylo_library_send_cmd(quint8 command, const void* payload, int payloadLength)
{
    // Works only over the persistent connection. A write that reports more than 0 counts as
    // success, and no answer is read.
    if (!linklib::persistentOpen())
        return 1;
    return linklib::persistentWrite(buildControllerFrame(command, payload, payloadLength)) > 0 ? 0 : 1;
}

// Failures are not reported, so libraryCall goes on either way and its caller sees only the result
// of the library call.
void PyloCommsThread::libraryPassThrough(UsbDeviceHandle* handle, quint8 command)
{
    bool ownHandle;
    {
        QMutexLocker lock(&mutex);
        ownHandle = handle == deviceHandle;
    }
    // The persistent connection is the main unit's; other units take theirs by hand.
    if (ownHandle && linklib::persistentOpen())
        pylo_library_send_cmd(command, nullptr, 0);
    else
        pylo_send_cmd(handle, command, nullptr, 0, nullptr, nullptr, 3000);
}

// The library counterpart of viaController. The switch-off is sent whatever the call returned; a
// stop can shorten the pause before it but does not skip it.
int PyloCommsThread::libraryCall(UsbDeviceHandle* handle, const std::function<int()>& call)
{
    libraryPassThrough(handle, CmdPassThroughOn);
    const int result = call();
    sleepUnlessStopped(1500);
    libraryPassThrough(handle, CmdPassThroughOff);
    return result;
}

int PyloCommsThread::pylo_library_api_set(UsbDeviceHandle* handle, int id, const quint8* data, int n)
{
    // These copies keep the file names alive for the pointers given to the library. They are made
    // in a block of their own because libraryPassThrough takes the same mutex, which must be free
    // by then.
    QByteArray app, mac;
    {
        QMutexLocker lock(&mutex);
        app = appTraceFile.toUtf8();
        mac = macTraceFile.toUtf8();
    }
    return libraryCall(handle, [&] {
        return linklib::writeCommand(handle, id, data, n, app.constData(), mac.constData());
    });
}

int PyloCommsThread::pylo_library_api_get(UsbDeviceHandle* handle, int id, const quint8* request,
                                          int n, quint8* out, int* outLength)
{
    QByteArray app, mac;
    {
        QMutexLocker lock(&mutex);
        app = appTraceFile.toUtf8();
        mac = macTraceFile.toUtf8();
    }
    const int capacity = outLength ? qMax(*outLength, 0) : 0;
    return libraryCall(handle, [&] {
        quint8 answer[128];
        int length = 0;
        const int rc = linklib::readCommand(handle, id, request, n, answer, &length, app.constData(),
                                            mac.constData());
        if (rc == 0 && outLength) {
            // The reported length is first held to the local buffer and then to the caller's
            // capacity: 200 reported with room for 64 becomes 128 and then 64. After a failed read
            // *outLength is unchanged.
            const int copied = qMin(qBound(0, length, int(sizeof answer)), capacity);
            if (out && copied > 0)
                std::memcpy(out, answer, size_t(copied));
            *outLength = copied;
        }
        return rc;
    });
}

int PyloCommsThread::pylo_library_get_device_type(UsbDeviceHandle* handle, int* side)
{
    return libraryCall(handle, [&] { return linklib::getDeviceType(handle, side); });
}

int PyloCommsThread::pylo_library_get_version(UsbDeviceHandle* handle, quint8 out3[3])
{
    return libraryCall(handle, [&] {
        quint8 parts[16] = {};
        // Goes in as the capacity and is tested afterwards as the number of parts received; at
        // least three are needed for a version.
        quint32 count = sizeof parts;
        const int rc = linklib::getMrnVersion(handle, parts, &count);
        if (rc == 0 && count >= 3) {
            std::memcpy(out3, parts, 3);
            return 0;
        }
        // A shorter answer still counts as read: its version is all zeros.
        std::memset(out3, 0, 3);
        return rc;
    });
}

int PyloCommsThread::libraryControllerCommand(UsbDeviceHandle* handle, quint8 command)
{
    // With the persistent connection open the handle is not used and there is no second try.
    // Otherwise the command goes to the handle and is repeated once if it fails.
    if (linklib::persistentOpen())
        return pylo_library_send_cmd(command, nullptr, 0);
    if (pylo_send_cmd(handle, command, nullptr, 0, nullptr, nullptr, 3000) == 0)
        return 0;
    return pylo_send_cmd(handle, command, nullptr, 0, nullptr, nullptr, 3000) == 0 ? 0 : 1;
}

int PyloCommsThread::setLibrarySession(UsbDeviceHandle* handle, bool on)
{
    QByteArray app, mac;
    {
        QMutexLocker lock(&mutex);
        app = appTraceFile.toUtf8();
        mac = macTraceFile.toUtf8();
    }
    if (on) {
        // Opening tells the controller first and then hands the handle to the library. The result
        // of this command is ignored; the caller gets the library's own.
        libraryControllerCommand(handle, CmdLibrarySessionOpen);
        return linklib::setPersistentHandle(handle, true, app.constData(), mac.constData());
    }
    // Closing runs in the reverse order: the library gives up the handle before the controller is
    // told, and here the controller command decides the result.
    linklib::setPersistentHandle(handle, false, app.constData(), mac.constData());
    return libraryControllerCommand(handle, CmdLibrarySessionClose);
}
