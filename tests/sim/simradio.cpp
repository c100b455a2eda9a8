/*
 * Turns the raw bytes sent to the radio into frames and queues the answers on a Sink. receive()
 * collects bytes in m_pending, cuts out whole frames and checks them; handleFrame() logs each one
 * and looks for a scripted fault, then for a scripted rule. With neither, the upgrade model may
 * take the frame, and what it declines gets the answer of defaultPayload(), which also changes the
 * RadioState. While the upgrade model awaits image bytes, input goes to it without any framing.
 */
#include "simradio.h"

#include "simapiids.h"

#include <QLoggingCategory>

#include <algorithm>

namespace sim {

namespace {

// Quiet unless QT_LOGGING_RULES asks for it: tests feed the radio bad bytes on purpose.
Q_LOGGING_CATEGORY(lcRadio, "sim.radio", QtInfoMsg)

constexpr quint8 FrameStart0 = 0xAA;
constexpr quint8 FrameStart1 = 0xBB;
constexpr quint8 StatusAnswer = 1;
constexpr quint8 StatusNak = 2;
constexpr quint16 InfoBlockAddress = 0x0010;
constexpr quint16 NameAddress = 0x3050;
constexpr int NameSize = 30;
// Payload lengths travel in one byte, so longer payloads are cut to this.
constexpr int MaxLength = 255;

// Wired pairing's API ids and the registration packet's size limit.
constexpr int RegistrationStartId = 400;
constexpr int PacketGetId = 401;
constexpr int PacketSetId = 402;
constexpr int RegistrationStatusId = 403;
constexpr int PacketLimit = 125;

// The first of `list`, taken off unless it is the last one left; `fallback` when empty.
template<typename T>
T takeRepeatingLast(QList<T>& list, const T& fallback)
{
    // A list of 5, 7 answers 5, 7, 7, 7 and so on, so a script's last entry stands for the steady
    // state.
    if (list.isEmpty())
        return fallback;
    return list.size() > 1 ? list.takeFirst() : list.first();
}

// Ids 400 to 403: what they answer after the three echoed bytes; true when `id` is one.
bool registrationApi(RadioState& state, int operation, int id, const QByteArray& data,
                     QByteArray* answer)
{
    // Operation 1 writes and 2 reads. An id paired with the other operation, such as a read of
    // 400, falls to the last branch and is treated as an ordinary API value.
    if (operation == 1 && id == RegistrationStartId) {
        ++state.registrationStarts;
    } else if (operation == 1 && id == PacketSetId) {
        state.packetsReceived << data;
    } else if (operation == 2 && id == PacketGetId) {
        // A request without a data byte is logged as -1, which no real byte value can be.
        state.packetRequests << (data.isEmpty() ? -1 : int(quint8(data.at(0))));
        *answer = takeRepeatingLast(state.registrationPackets, QByteArray()).left(PacketLimit);
    } else if (operation == 2 && id == RegistrationStatusId) {
        ++state.statusReads;
        // No status scripted reads as "failed".
        *answer = QByteArray(1, char(takeRepeatingLast(state.registrationStatuses, quint8(0))));
    } else {
        return false;
    }
    return true;
}

quint8 xorOf(const QByteArray& bytes)
{
    quint8 x = 0;
    for (char c : bytes)
        x ^= quint8(c);
    return x;
}

// Low byte first: 50 30 gives 0x3050. Both bytes must exist, so callers check the payload size
// beforehand.
int u16At(const QByteArray& bytes, int at)
{
    return quint8(bytes.at(at)) | (quint8(bytes.at(at + 1)) << 8);
}

// 00 24 00 status 00 echo 00 length payload trailing; the host reads only
// status, echo and length, the rest is filled in with a fixed rule.
QByteArray answerFrame(quint8 echo, const QByteArray& payload, int lengthByte = -1,
                       quint8 status = StatusAnswer)
{
    // `lengthByte` lets a script announce a length that differs from the body; a negative one
    // means the true size. Echo 0x7A with payload 01 gives 00 24 00 01 00 7A 00 01 01 and the
    // check byte 5F, the XOR of all the bytes before it.
    const QByteArray body = payload.left(MaxLength);
    QByteArray frame;
    frame.append(char(0x00)).append(char(0x24)).append(char(0x00)).append(char(status));
    frame.append(char(0x00)).append(char(echo)).append(char(0x00));
    frame.append(char(lengthByte < 0 ? body.size() : std::min(lengthByte, MaxLength)));
    frame.append(body);
    frame.append(char(xorOf(frame)));
    return frame;
}

QByteArray nameBytes(const RadioState& state)
{
    // The name is cut first, so the padding length below cannot go negative.
    QByteArray name = state.osdName.left(NameSize);
    return name.append(QByteArray(NameSize - name.size(), '\0'));
}

// Bytes `count` from `address` in the module's memory; only the information block
// and the name are modelled, the rest reads as zeros.
QByteArray readMemory(const RadioState& state, int address, int count)
{
    // The count is capped at what one answer can carry. Reading 4 bytes from 0x3050 gives the
    // first four bytes of the padded name.
    QByteArray out(std::min(count, MaxLength), '\0');
    const QByteArray info(reinterpret_cast<const char*>(state.infoBlock), sizeof state.infoBlock);
    const QByteArray name = nameBytes(state);
    for (int i = 0; i < out.size(); ++i) {
        const int at = address + i;
        if (at >= InfoBlockAddress && at < InfoBlockAddress + info.size())
            out[i] = info.at(at - InfoBlockAddress);
        else if (at >= NameAddress && at < NameAddress + NameSize)
            out[i] = name.at(at - NameAddress);
    }
    return out;
}

// The default answer payload to `command`; applies the command's effect on `state`.
QByteArray defaultPayload(RadioState& state, quint8 command, const QByteArray& payload,
                          bool* restart)
{
    switch (command) {
    case 0x7A:
        return QByteArray(1, char(state.side));
    case 0xE2:
        return QByteArray(reinterpret_cast<const char*>(state.version), sizeof state.version);
    case 0x1D:
        if (payload.size() < 4)
            return {};
        return readMemory(state, u16At(payload, 0), u16At(payload, 2));
    case 0x1C:
        // The name starts after four bytes of address and count, and ends at the first NUL or
        // after 30 bytes. Writes to other addresses get the same empty answer but change nothing.
        if (payload.size() >= 4 && u16At(payload, 0) == NameAddress) {
            const QByteArray name = payload.mid(4, NameSize);
            const int end = name.indexOf('\0');
            state.osdName = end < 0 ? name : name.left(end);
        }
        return {};
    case 0xD2:
        if (payload.size() < 2)
            return {};
        return state.storage.value(u16At(payload, 0));
    case 0x8B:
        if (payload.size() >= 2)
            state.storage.insert(u16At(payload, 0), payload.mid(2));
        return {};
    case 0x03: {
        if (payload.size() < 3)
            return {};
        // The payload is the operation, a two-byte id and then the data. Answers start with those
        // first three bytes.
        const int operation = quint8(payload.at(0));
        const int id = u16At(payload, 1);
        QByteArray registration;
        // Must run before the general code below, which would otherwise store and read these ids
        // as plain values.
        if (registrationApi(state, operation, id, payload.mid(3), &registration))
            return payload.left(3) + registration;
        // Inverted on the wire: a data byte of 0 turns the trace output on, any other turns it
        // off. The write is then stored like the rest.
        if (operation == 1 && id == 361) {
            if (payload.size() >= 4)
                state.traceOutput = payload.at(3) == 0;
        }
        if (operation == 1) {
            // The value is stored under the id that apiReadBackId() returns, which can differ from
            // the written one. The helper also gets a pointer to the value, so it has to be a
            // local copy and not the payload itself.
            QByteArray value = payload.mid(3);
            state.api.insert(apiReadBackId(id, &value), value);
        }
        QByteArray out = payload.left(3);
        if (operation == 2)
            out.append(state.api.value(id));
        return out;
    }
    case 0x20:
        // The size argument is needed because the prefix contains zero bytes, at which a plain C
        // string would end.
        if (payload.size() == 7 && payload.startsWith(QByteArray("\xFF\x00\x00\x00\x08\x00", 6)))
            state.irKeys << quint8(payload.at(6));
        else
            qCDebug(lcRadio) << "malformed IR key frame" << payload.toHex();
        return {};
    case 0x2A:
        ++state.pairModeCount;
        return {};
    case 0x8A:
    case 0xD3:
        ++state.restoreCount;
        return {};
    case 0xFF:
        // Only raises the flag; handleFrame() tells the sink once the answer is queued.
        ++state.restartCount;
        *restart = true;
        return {};
    default:
        return {};
    }
}

} // namespace

void RadioModel::receive(const QByteArray& bytes, Sink& sink)
{
    // Raw mode waits until m_pending is empty, so a frame that has begun is finished as a frame
    // first.
    if (m_pending.isEmpty() && upgrade.takesRaw()) {
        // Image bytes the chip's bootloader asked for, not frames.
        for (const RadioUpgradeModel::Reply& reply : upgrade.receiveRaw(bytes, state))
            sink.queueIn(reply.transfer, reply.delayMs);
        return;
    }
    m_pending.append(bytes);
    while (!m_pending.isEmpty()) {
        // A lone 0xAA is kept, since its second byte may come with the next transfer.
        if (quint8(m_pending.at(0)) != FrameStart0
            || (m_pending.size() > 1 && quint8(m_pending.at(1)) != FrameStart1)) {
            // There is no search for a later frame start: a good frame behind the stray bytes is
            // dropped with them.
            qCDebug(lcRadio) << "dropped bytes without a frame start" << m_pending.toHex();
            m_pending.clear();
            return;
        }
        if (m_pending.size() < 4)
            return;
        // Two start bytes, command, length and check byte surround the payload, so a length byte
        // of 4 makes a frame of 9 bytes.
        const int frameSize = quint8(m_pending.at(3)) + 5;
        if (m_pending.size() < frameSize)
            return;
        // Copied out and removed before it is handled, because handleFrame() may clear m_pending
        // on an unplug or restart. The loop then simply ends.
        const QByteArray frame = m_pending.left(frameSize);
        m_pending.remove(0, frameSize);
        // The sender gets no answer to such a frame; the ones behind it are still handled.
        if (xorOf(frame.left(frameSize - 1)) != quint8(frame.at(frameSize - 1))) {
            qCDebug(lcRadio) << "dropped frame with a bad check byte" << frame.toHex();
            continue;
        }
        handleFrame(frame, sink);
    }
}

QByteArray RadioModel::traceFrame(int records)
{
    // The count has to fit its one byte in the header.
    records = std::clamp(records, 0, MaxLength);
    const quint32 sequence = m_traceSequence++;
    // Both start forms occur; record bytes stay clear of every frame marker.
    QByteArray frame;
    frame.append(char(0xB7)).append(char(sequence % 2 ? 0xAA : 0xBB));
    frame.append(char(0x01)).append(char(0x01)).append(char(0x01)).append(char(records));
    // Seven bytes per record, with values from 0x30 to 0x6F. The sequence number shifts the
    // pattern, so consecutive frames differ. Two records make 6 + 14 + 1 = 21 bytes.
    for (int i = 0; i < records * 7; ++i)
        frame.append(char(0x30 + (sequence + quint32(i)) % 0x40));
    frame.append(char(0xD9));
    return frame;
}

bool RadioModel::takeRule(quint8 command, int apiId, int cell, RadioRule* rule)
{
    auto list = rules.find(command);
    if (list == rules.end())
        return false;
    // The first match in list order wins, so a narrow rule has to stand before a general one for
    // the same command.
    for (int i = 0; i < list->size(); ++i) {
        RadioRule& candidate = (*list)[i];
        if (candidate.times == 0)
            continue;
        if (command == 0x03 && candidate.apiId >= 0 && candidate.apiId != apiId)
            continue;
        // Frames without a storage cell arrive here with -1 and therefore cannot match a rule that
        // names a cell.
        if (candidate.cell >= 0 && candidate.cell != cell)
            continue;
        *rule = candidate;
        // A negative `times` repeats without end; a positive one counts down. `candidate` refers
        // into the list, so it must be copied to `rule` before removeAt().
        if (candidate.times > 0 && --candidate.times == 0)
            list->removeAt(i);
        return true;
    }
    return false;
}

bool RadioModel::takeFault(quint8 command, RadioRule* rule)
{
    if (faultFrames <= 0 || (faultFromCommand >= 0 && faultFromCommand != command))
        return false;
    // The frame that starts the count is itself counted. With faultFrames 2 and faultFromCommand
    // 0x8E, the first 0x8E lowers the count to 1 and the next frame, whatever its command, gets
    // the fault.
    faultFromCommand = -1;
    if (--faultFrames > 0)
        return false;
    *rule = faultRule;
    return true;
}

void RadioModel::handleFrame(const QByteArray& frame, Sink& sink)
{
    const quint8 command = quint8(frame.at(2));
    // Leaves out the four header bytes and the check byte.
    const QByteArray payload = frame.mid(4, frame.size() - 5);
    frames << frame;
    commands << command;
    int apiId = -1;
    if (command == 0x03) {
        apiId = payload.size() >= 3 ? u16At(payload, 1) : -1;
        apiIds << apiId;
        apiOperations << (payload.isEmpty() ? -1 : int(quint8(payload.at(0))));
        // Counted as they arrive, also when a script answers them.
        if (apiId == 361 && apiOperations.last() == 1)
            ++state.traceSwitches;
    }

    // Only the two storage commands carry a cell number.
    const int cell = (command == 0x8B || command == 0xD2) && payload.size() >= 2 ? u16At(payload, 0) : -1;

    bool restart = false;
    RadioRule rule;
    QList<RadioUpgradeModel::Reply> upgradeReplies;
    // takeFault() comes first so that its count moves on with each frame. When it fires,
    // takeRule() is not called and no rule is used up. A scripted frame bypasses the upgrade
    // model: the kinds below that apply an effect do so through defaultPayload().
    if (!takeFault(command, &rule) && !takeRule(command, apiId, cell, &rule)) {
        if (upgrade.handleFrame(command, payload, state, &upgradeReplies, &restart)) {
            for (const RadioUpgradeModel::Reply& reply : upgradeReplies)
                sink.queueIn(reply.transfer, reply.delayMs);
        } else {
            sink.queueIn(answerFrame(command, defaultPayload(state, command, payload, &restart)), 0);
        }
    } else {
        const qint64 delay = rule.delayMs;
        switch (rule.kind) {
        case RadioRule::Nak:
            // Kinds that return here leave the command without effect, and a scripted 0xFF does
            // not restart the module.
            sink.queueIn(answerFrame(command, {}, -1, StatusNak), delay);
            return;
        case RadioRule::Silence:
            return;
        case RadioRule::Payload:
            sink.queueIn(answerFrame(command, rule.payload), delay);
            return;
        case RadioRule::ForeignFirst: {
            // What that other command would get, computed on a copy: it changes nothing.
            RadioState scratch = state;
            // Takes the restart wish of the foreign command, so that a foreign echo of 0xFF cannot
            // restart the module.
            bool ignored = false;
            const QByteArray foreign =
                answerFrame(rule.foreignEcho, defaultPayload(scratch, rule.foreignEcho, {}, &ignored));
            sink.queueIn(foreign + answerFrame(command, defaultPayload(state, command, payload, &restart)),
                         delay);
            break;
        }
        case RadioRule::TraceBefore:
            sink.queueIn(traceFrame(rule.traceRecords)
                             + answerFrame(command, defaultPayload(state, command, payload, &restart)),
                         delay);
            break;
        case RadioRule::SplitTrace: {
            const QByteArray trace = traceFrame(rule.traceRecords);
            const int cut = trace.size() / 2;  // inside the records
            // Two transfers: the host sees the first one end in the middle of a trace frame, and
            // the rest arrives joined to the answer.
            sink.queueIn(trace.left(cut), delay);
            sink.queueIn(trace.mid(cut)
                             + answerFrame(command, defaultPayload(state, command, payload, &restart)),
                         delay);
            break;
        }
        case RadioRule::OverLong:
            // Only the length byte is changed; the body keeps its real size.
            sink.queueIn(answerFrame(command, defaultPayload(state, command, payload, &restart),
                                     rule.overLength),
                         delay);
            break;
        case RadioRule::Length8E:
            // Called for its effect alone. The answer below has no payload but announces 0x8E
            // bytes.
            defaultPayload(state, command, payload, &restart);
            sink.queueIn(answerFrame(command, {}, 0x8E), delay);
            break;
        case RadioRule::Unplug:
            m_pending.clear();
            sink.unplugUnit();
            return;
        case RadioRule::Garbage:
            sink.queueIn(rule.payload, delay);
            return;
        }
    }
    // Comes after the answers are queued, because restartAfterLastIn() is tied to the transfer
    // queued last. Input still waiting is lost, as at a power cycle.
    if (restart) {
        m_pending.clear();
        sink.restartAfterLastIn();
    }
}

} // namespace sim
