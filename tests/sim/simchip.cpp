#include "simchip.h"

#include "simapiids.h"

#include "clock.h"

#include <QMutexLocker>

#include <algorithm>

namespace sim {

namespace {

// The chip's own checksums, bit by bit, so a table mistake in the library shows.
quint8 crc8(const QByteArray& bytes, int from, int to)
{
    quint8 crc = 0;
    for (int i = from; i < to; ++i) {
        crc ^= static_cast<quint8>(bytes.at(i));
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80) ? static_cast<quint8>((crc << 1) ^ 0x07) : static_cast<quint8>(crc << 1);
    }
    return crc;
}

quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0;
    for (char c : bytes) {
        crc ^= static_cast<quint8>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

quint32 le16(const QByteArray& b, int at)
{
    return static_cast<quint8>(b.at(at)) | (static_cast<quint8>(b.at(at + 1)) << 8);
}

quint32 le32(const QByteArray& b, int at)
{
    return le16(b, at) | (le16(b, at + 2) << 16);
}

void putLe16(QByteArray& b, quint32 v)
{
    b.append(static_cast<char>(v & 0xFF));
    b.append(static_cast<char>((v >> 8) & 0xFF));
}

void putLe32(QByteArray& b, quint32 v)
{
    putLe16(b, v & 0xFFFF);
    putLe16(b, v >> 16);
}

QString hex(const QByteArray& b)
{
    return QString::fromLatin1(b.toHex(' '));
}

QByteArray withCrc(QByteArray packet)
{
    packet.append(static_cast<char>(crc8(packet, 0, packet.size())));
    return packet;
}

QByteArray bootloaderPacket(quint8 kind, int command, const QByteArray& fields)
{
    QByteArray p;
    p.append(static_cast<char>(kind));
    putLe16(p, static_cast<quint32>(command));
    p.append(fields);
    return withCrc(p);
}

// What a receiver at the wrong rate makes of a byte: framing noise that never
// starts a packet.
QByteArray garble(const QByteArray& bytes)
{
    QByteArray out(bytes.size(), '\0');
    for (int i = 0; i < bytes.size(); ++i)
        out[i] = static_cast<char>(0xF0 | (static_cast<quint8>(bytes.at(i)) >> 4));
    return out;
}

constexpr int kChunk = 256;
constexpr int kMaxListed = 24;         // what one answer of 64 bytes can carry
constexpr quint32 kSector = 0x10000;
constexpr quint32 kPage = 0x1000;
constexpr int kDataPiece = 57;
constexpr quint8 kRead = 2;
constexpr quint8 kReadResponse = 3;
constexpr quint8 kWriteDone = 4;

enum class After { Nothing, Restart, BaudUp, BaudDown };

} // namespace

SimChip::SimChip()
    : m_version(QByteArray::fromHex("01000000"))
    , m_productId(16, '\0')
    , m_bootParams(8, '\0')
    , m_flash(static_cast<int>(kFlashSize), '\xFF')
{
    setLookupTable({{9, 0x10000, 0x100000}, {6, 0x110000, 0x100000}});
}

void SimChip::setOutput(std::function<void(int, const QByteArray&)> sink)
{
    QMutexLocker lock(&m_mutex);
    m_sink = std::move(sink);
}

void SimChip::receive(const QByteArray& bytes)
{
    {
        QMutexLocker lock(&m_mutex);
        m_rx.append(m_linkBaud == m_chipBaud ? bytes : garble(bytes));
        parse();
    }
    flush();
}

bool SimChip::atPacketBoundary() const
{
    QMutexLocker lock(&m_mutex);
    return m_rx.isEmpty();
}

void SimChip::setLinkBaud(int baud)
{
    {
        QMutexLocker lock(&m_mutex);
        m_linkBaud = baud;
        if (m_armGarbage && baud == m_chipBaud) {
            m_armGarbage = false;
            const QByteArray noise = QByteArray::fromHex("00ff55aaf0");
            logLine(QStringLiteral("out noise: ") + hex(noise));
            m_outbox.append({0, noise});
        }
    }
    flush();
}

int SimChip::chipBaud() const
{
    QMutexLocker lock(&m_mutex);
    return m_chipBaud;
}

int SimChip::linkBaud() const
{
    QMutexLocker lock(&m_mutex);
    return m_linkBaud;
}

void SimChip::restart()
{
    QMutexLocker lock(&m_mutex);
    logLine(QStringLiteral("power cycle"));
    m_rx.clear();
    m_partial.clear();
    boot();
}

void SimChip::addRule(const ChipRule& rule)
{
    QMutexLocker lock(&m_mutex);
    m_rules.append(rule);
}

SimChip::Mode SimChip::mode() const
{
    QMutexLocker lock(&m_mutex);
    return m_mode;
}

void SimChip::setMode(Mode mode)
{
    QMutexLocker lock(&m_mutex);
    m_mode = mode;
    // The boot sources match, so a restart keeps the chip where the test put it.
    if (mode == Mode::Application) {
        m_appSource = 0;
        m_macSource = 0;
    } else if (m_appSource == 0 && m_macSource == 0) {
        m_appSource = 4;
        m_macSource = 2;
    }
}

int SimChip::side() const
{
    QMutexLocker lock(&m_mutex);
    return m_side;
}

void SimChip::setSide(int side)
{
    QMutexLocker lock(&m_mutex);
    m_side = side;
}

QByteArray SimChip::mrnVersion() const
{
    QMutexLocker lock(&m_mutex);
    return m_version;
}

void SimChip::setMrnVersion(const QByteArray& four)
{
    QMutexLocker lock(&m_mutex);
    m_version = four;
}

quint8 SimChip::bootloaderMode() const
{
    QMutexLocker lock(&m_mutex);
    return m_bootloaderMode;
}

QByteArray SimChip::productId() const
{
    QMutexLocker lock(&m_mutex);
    return m_productId;
}

void SimChip::setProductId(const QByteArray& sixteen)
{
    QMutexLocker lock(&m_mutex);
    m_productId = sixteen;
}

QByteArray SimChip::cell(int id) const
{
    QMutexLocker lock(&m_mutex);
    return m_cells.value(id);
}

void SimChip::setCell(int id, const QByteArray& bytes)
{
    QMutexLocker lock(&m_mutex);
    m_cells.insert(id, bytes);
}

QByteArray SimChip::value(int id) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.value(id);
}

void SimChip::setValue(int id, const QByteArray& bytes)
{
    QMutexLocker lock(&m_mutex);
    m_values.insert(id, bytes);
}

QByteArray SimChip::bootParams() const
{
    QMutexLocker lock(&m_mutex);
    return m_bootParams;
}

QByteArray SimChip::flash(quint32 address, quint32 length) const
{
    QMutexLocker lock(&m_mutex);
    if (address >= kFlashSize)
        return {};
    return m_flash.mid(static_cast<int>(address), static_cast<int>(std::min(length, kFlashSize - address)));
}

void SimChip::setFlash(quint32 address, const QByteArray& bytes)
{
    QMutexLocker lock(&m_mutex);
    if (address < kFlashSize)
        m_flash.replace(static_cast<int>(address),
                        static_cast<int>(std::min<quint32>(static_cast<quint32>(bytes.size()), kFlashSize - address)),
                        bytes.left(static_cast<int>(kFlashSize - address)));
}

void SimChip::setLookupTable(const QList<FlashImage>& images)
{
    QByteArray table;
    for (const FlashImage& image : images) {
        table.append(static_cast<char>(image.id));
        putLe32(table, image.address);
        putLe32(table, image.size);
        table.append(2, '\0');
    }
    QByteArray header;
    header.append('\x01');
    header.append('\0');
    putLe16(header, static_cast<quint32>(table.size()));
    header.append(static_cast<char>(images.size()));
    putLe32(header, crc32(table));
    setFlash(kLookupTableAddress, header + table);
}

quint32 SimChip::imageAddress(int id) const
{
    QMutexLocker lock(&m_mutex);
    quint32 address = 0;
    quint32 size = 0;
    return findImage(id, &address, &size) ? address : 0;
}

int SimChip::appBootSource() const
{
    QMutexLocker lock(&m_mutex);
    return m_appSource;
}

int SimChip::macBootSource() const
{
    QMutexLocker lock(&m_mutex);
    return m_macSource;
}

int SimChip::upgradeState() const
{
    QMutexLocker lock(&m_mutex);
    return m_upgradeState;
}

QStringList SimChip::packetLog() const
{
    QMutexLocker lock(&m_mutex);
    return m_log;
}

void SimChip::clearPacketLog()
{
    QMutexLocker lock(&m_mutex);
    m_log.clear();
    m_commands.clear();
    m_commandTimes.clear();
    m_requests.clear();
}

QStringList SimChip::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

QList<int> SimChip::commandsReceived() const
{
    QMutexLocker lock(&m_mutex);
    return m_commands;
}

QList<qint64> SimChip::commandTimes() const
{
    QMutexLocker lock(&m_mutex);
    return m_commandTimes;
}

void SimChip::setClock(Clock* clock)
{
    QMutexLocker lock(&m_mutex);
    m_clock = clock;
}

void SimChip::emitTrace(quint32 formatIndex, const QList<QByteArray>& arguments)
{
    {
        QMutexLocker lock(&m_mutex);
        QByteArray payload;
        payload.append('\0');
        payload.append('\0');
        putLe32(payload, formatIndex);
        payload.append('\0');
        for (const QByteArray& argument : arguments) {
            const QByteArray kept = argument.left(255);
            payload.append(static_cast<char>(kept.size()));
            payload.append(kept);
        }
        sendApplication(1, payload, QStringLiteral("trace %1").arg(formatIndex));
    }
    flush();
}

void SimChip::emitNativeTrace(const QByteArray& text)
{
    {
        QMutexLocker lock(&m_mutex);
        sendApplication(1, QByteArray(1, '\xFF') + text, QStringLiteral("native trace"));
    }
    flush();
}

void SimChip::emitEvent(quint16 id, const QByteArray& data)
{
    {
        QMutexLocker lock(&m_mutex);
        QByteArray payload;
        putLe16(payload, id);
        sendApplication(4, payload + data, QStringLiteral("event %1").arg(id));
    }
    flush();
}

void SimChip::emitDataTransfer(quint8 kind, const QByteArray& data)
{
    {
        QMutexLocker lock(&m_mutex);
        QByteArray payload;
        payload.append(static_cast<char>(kind));
        payload.append('\0');
        payload.append('\0');
        sendApplication(2, payload + data, QStringLiteral("data transfer kind %1").arg(kind));
    }
    flush();
}

void SimChip::emitMacRecord(const QByteArray& record, quint8 direction, quint8 level)
{
    {
        QMutexLocker lock(&m_mutex);
        QByteArray framed;
        framed.append('\xB7');
        framed.append(static_cast<char>(direction));
        framed.append(static_cast<char>(level));
        framed.append(record);
        framed.append('\xD9');
        logLine(QStringLiteral("out mac record: ") + hex(framed));
        m_outbox.append({1, framed});
    }
    flush();
}

// ---- plumbing ----

void SimChip::flush()
{
    QMutexLocker lock(&m_mutex);
    // One thread delivers at a time, so bytes leave in the order they were made;
    // a caller that finds another thread delivering leaves its bytes to that thread.
    if (m_flushing)
        return;
    m_flushing = true;
    while (!m_outbox.isEmpty()) {
        const Out out = m_outbox.takeFirst();
        const auto sink = m_sink;
        lock.unlock();
        if (sink)
            sink(out.channel, out.bytes);
        lock.relock();
    }
    m_flushing = false;
}

void SimChip::logLine(const QString& line)
{
    m_log.append(line);
}

bool SimChip::takeRule(std::initializer_list<ChipRule::Kind> kinds, int command, ChipRule* fired,
                       const std::function<bool(const ChipRule&)>& filter)
{
    for (int i = 0; i < m_rules.size(); ++i) {
        ChipRule& rule = m_rules[i];
        if (std::find(kinds.begin(), kinds.end(), rule.kind) == kinds.end())
            continue;
        if (command != -1 && rule.command != -1 && rule.command != command)
            continue;
        if (rule.times == 0 || (filter && !filter(rule)))
            continue;
        if (rule.after > 0) {
            --rule.after;
            return false;
        }
        if (fired)
            *fired = rule;
        if (rule.times > 0 && --rule.times == 0)
            m_rules.removeAt(i);
        return true;
    }
    return false;
}

void SimChip::sendPacket(QByteArray packet, const QString& what)
{
    if (m_breakNext && !packet.isEmpty()) {
        m_breakNext = false;
        packet[packet.size() - 1] = static_cast<char>(packet.at(packet.size() - 1) ^ 0xFF);
    }
    const bool mismatch = m_linkBaud != m_chipBaud;
    logLine(QStringLiteral("out ") + what + (mismatch ? QStringLiteral(" (garbled)") : QString())
            + QStringLiteral(": ") + hex(packet));
    m_outbox.append({0, mismatch ? garble(packet) : packet});
}

void SimChip::sendApplication(quint8 type, const QByteArray& payload, const QString& what)
{
    const int pieces = std::max(1, static_cast<int>((payload.size() + 251) / 252));
    for (int i = 0; i < pieces; ++i) {
        const QByteArray piece = payload.mid(i * 252, 252);
        QByteArray p;
        p.append('\x02');
        p.append('\xA1');
        p.append(static_cast<char>(type));
        p.append(static_cast<char>(piece.size() + 3));
        p.append(static_cast<char>(pieces));
        p.append(static_cast<char>(i));
        p = withCrc(p);
        p.append(piece);
        sendPacket(withCrc(p), pieces == 1 ? what : what + QStringLiteral(" %1/%2").arg(i + 1).arg(pieces));
    }
}

void SimChip::parse()
{
    int junk = 0;
    auto reportJunk = [&] {
        if (junk > 0)
            logLine(QStringLiteral("in junk: %1 bytes").arg(junk));
        junk = 0;
    };
    while (!m_rx.isEmpty()) {
        const auto at = [this](int i) { return static_cast<quint8>(m_rx.at(i)); };
        const quint8 first = at(0);
        int need = -1;
        bool quick = false;
        if (first == 0x02) {
            if (m_rx.size() < 2)
                break;
            if (at(1) == 0xA1) {
                if (m_rx.size() < 7)
                    break;
                if (crc8(m_rx, 0, 6) == at(6))
                    need = ((at(3) - 3) & 0xFF) + 8;
            } else {
                if (m_rx.size() < 4)
                    break;
                need = at(3) + 5;
            }
        } else if (first == 0x01 || first == 0x03 || first == 0x11) {
            need = 8;
        } else if (first == 0x04) {
            if (m_rx.size() < 6)
                break;
            need = at(5) + 7;
        } else if (first == 0x10) {
            need = 6;
        } else if (first == 0xA1) {
            if (m_rx.size() < 2)
                break;
            if (at(1) == 0xA2) {
                need = 263;
                quick = true;
            }
        }
        if (need < 0) {
            ++junk;
            m_rx.remove(0, 1);
            continue;
        }
        if (m_rx.size() < need)
            break;
        const QByteArray frame = m_rx.left(need);
        const bool good = quick ? (crc8(frame, 2, 260) == static_cast<quint8>(frame.at(260))
                                   && static_cast<quint8>(frame.at(261)) == 0xB1
                                   && static_cast<quint8>(frame.at(262)) == 0xB2)
                                : crc8(frame, 0, need - 1) == static_cast<quint8>(frame.at(need - 1));
        if (!good) {
            // Like the real receiver: drop the first byte and look again.
            ++junk;
            m_rx.remove(0, 1);
            continue;
        }
        reportJunk();
        m_rx.remove(0, need);
        if (quick) {
            handleQuickBurn(frame);
        } else if (first == 0x02 && static_cast<quint8>(frame.at(1)) == 0xA1) {
            handleApplication(frame);
        } else if (m_mode == Mode::Bootloader) {
            handleBootloader(frame);
        } else {
            logLine(QStringLiteral("in ignored by the application: ") + hex(frame));
        }
    }
    reportJunk();
}

// ---- application packets ----

void SimChip::handleApplication(const QByteArray& frame)
{
    const quint8 type = static_cast<quint8>(frame.at(2));
    const int count = static_cast<quint8>(frame.at(4));
    const int index = static_cast<quint8>(frame.at(5));
    QByteArray payload = frame.mid(7, frame.size() - 8);
    logLine(QStringLiteral("in app type %1 fragment %2/%3: %4").arg(type).arg(index + 1).arg(count).arg(hex(frame)));
    if (count > 1) {
        if (index == 0) {
            m_partial.clear();
            m_partialType = type;
        }
        if (m_partial.size() + payload.size() > 4096) {
            m_partial.clear();
            return;
        }
        m_partial.append(payload);
        if (index + 1 < count)
            return;
        payload = m_partial;
        m_partial.clear();
        if (m_partialType != type)
            return;
    }
    if (type == 3)
        handleCommand(payload);
}

void SimChip::refuse(int command, int code)
{
    QByteArray fields;
    putLe16(fields, 0);
    putLe16(fields, static_cast<quint32>(code));
    sendPacket(bootloaderPacket(0x11, command, fields), QStringLiteral("nack %1 error %2").arg(command).arg(code));
}

void SimChip::handleCommand(const QByteArray& payload)
{
    if (payload.size() < 5)
        return;
    const quint8 address = static_cast<quint8>(payload.at(0));
    const quint8 type = static_cast<quint8>(payload.at(1));
    const quint8 token = static_cast<quint8>(payload.at(2));
    const int id = static_cast<int>(le16(payload, 3));
    const QByteArray data = payload.mid(5);
    if (type != 1 && type != kRead)
        return;
    const bool read = type == kRead;
    m_commands.append(id);
    m_commandTimes.append(m_clock ? m_clock->steadyMs() : -1);
    m_requests.append(QStringLiteral("%1 %2 %3")
                          .arg(read ? QStringLiteral("read") : QStringLiteral("write"))
                          .arg(id)
                          .arg(QString::fromLatin1(data.toHex())));

    ChipRule rule;
    bool faulted = false;
    if (id == 204)
        faulted = takeRule({ChipRule::StaleToken, ChipRule::WrongType, ChipRule::Nack, ChipRule::Silence,
                            ChipRule::BadCrc, ChipRule::ShortAnswer, ChipRule::No204, ChipRule::WrongReadBack},
                           id, &rule);
    else if (id == 98)
        faulted = takeRule({ChipRule::StaleToken, ChipRule::WrongType, ChipRule::Nack, ChipRule::Silence,
                            ChipRule::BadCrc, ChipRule::ShortAnswer, ChipRule::WrongReadBack}, id, &rule);
    else
        faulted = takeRule({ChipRule::StaleToken, ChipRule::WrongType, ChipRule::Nack, ChipRule::Silence,
                            ChipRule::BadCrc, ChipRule::ShortAnswer}, id, &rule);
    if (faulted && rule.kind == ChipRule::Silence) {
        logLine(QStringLiteral("silent to %1").arg(id));
        return;
    }
    if (faulted && (rule.kind == ChipRule::Nack || rule.kind == ChipRule::No204)) {
        refuse(id, rule.code);
        return;
    }

    QByteArray answer;
    int refusal = 1;
    m_after = 0;
    const bool ok = m_mode == Mode::Application ? applicationCommand(id, read, data, &answer, &refusal)
                                                : bootloaderCommand(id, read, data, &answer, &refusal);
    if (!ok) {
        refuse(id, refusal);
        return;
    }
    if (faulted && rule.kind == ChipRule::WrongReadBack) {
        if (answer.isEmpty())
            answer.append('\0');
        else
            answer[answer.size() - 1] = static_cast<char>(answer.at(answer.size() - 1) ^ 0xFF);
    }
    if (faulted && rule.kind == ChipRule::ShortAnswer)
        answer.truncate(qMax(0, rule.block));
    bool answerRead = read;
    if (faulted && rule.kind == ChipRule::WrongType)
        answerRead = !read;
    quint8 answerToken = token;
    if (faulted && rule.kind == ChipRule::StaleToken)
        answerToken = token >= 254 ? 0 : static_cast<quint8>(token + 1);
    if (faulted && rule.kind == ChipRule::BadCrc)
        m_breakNext = true;

    QByteArray out;
    out.append(static_cast<char>(address));
    out.append(static_cast<char>(answerRead ? kReadResponse : kWriteDone));
    out.append(static_cast<char>(answerToken));
    putLe16(out, static_cast<quint32>(id));
    out.append(answer);
    sendApplication(3, out, QStringLiteral("answer %1 token %2").arg(id).arg(answerToken));

    switch (static_cast<After>(m_after)) {
    case After::Restart:
        boot();
        break;
    case After::BaudUp:
    case After::BaudDown: {
        m_chipBaud = static_cast<After>(m_after) == After::BaudUp ? kQuickBaud : kBaseBaud;
        logLine(QStringLiteral("chip baud %1").arg(m_chipBaud));
        if (takeRule({ChipRule::GarbageAfterBaud}, id, nullptr))
            m_armGarbage = true;
        break;
    }
    case After::Nothing:
        break;
    }
    m_after = 0;
}

bool SimChip::applicationCommand(int id, bool read, const QByteArray& data, QByteArray* answer, int* refusal)
{
    // Ids with a behaviour of their own take one type only.
    const auto wants = [&](bool r, int size) {
        if (read != r || (size >= 0 && data.size() != size)) {
            *refusal = 2;
            return false;
        }
        return true;
    };
    switch (id) {
    case 122:
        if (!wants(true, 0))
            return false;
        answer->append(static_cast<char>(m_side));
        return true;
    case 148:
        if (!wants(true, 0))
            return false;
        answer->append('\0');
        return true;
    case 1001:
        if (!wants(false, 4))
            return false;
        m_version = data;
        return true;
    case 1002:
        if (!wants(true, 0))
            return false;
        *answer = m_version.left(3);
        return true;
    case 226:
        if (!wants(true, 0))
            return false;
        *answer = m_version;
        return true;
    case 99:
        if (!wants(false, 16))
            return false;
        m_productId = data;
        return true;
    case 100:
        if (!wants(true, 0))
            return false;
        *answer = m_productId;
        return true;
    case 97:
    case 203:
        if (!wants(false, -1) || data.size() < 2)
            return false;
        m_cells.insert(static_cast<int>(le16(data, 0)), data.mid(2));
        return true;
    case 98:
    case 204: {
        if (!wants(true, 2))
            return false;
        const int cell = static_cast<int>(le16(data, 0));
        if (!m_cells.contains(cell)) {
            *refusal = 3;
            return false;
        }
        *answer = m_cells.value(cell);
        return true;
    }
    case 211:
    case 502:
        if (!wants(false, 0))
            return false;
        if (id == 502)
            m_bootParamsApplied = true;
        return true;
    case 1003:
        if (!wants(false, 8))
            return false;
        m_bootParams = data;
        return true;
    case 225:
        if (!wants(false, 2))
            return false;
        if (data.at(0) == 1)
            m_appSource = static_cast<quint8>(data.at(1));
        else
            m_macSource = static_cast<quint8>(data.at(1));
        return true;
    case 255:
        if (!wants(false, 0))
            return false;
        m_after = static_cast<int>(After::Restart);
        return true;
    case 361:
        if (!wants(false, 1))
            return false;
        m_after = static_cast<int>(data.at(0) == 7 ? After::BaudUp : After::BaudDown);
        return true;
    case 501:
        if (!wants(false, 1))
            return false;
        m_bootloaderMode = static_cast<quint8>(data.at(0));
        return true;
    case 3000:
    case 3001:
        // Quick burn is the bootloader's business.
        *refusal = 1;
        return false;
    default:
        if (!read) {
            QByteArray value = data;
            m_values.insert(apiReadBackId(id, &value), value);
            return true;
        }
        if (!m_values.contains(id))
            return false;
        *answer = m_values.value(id);
        return true;
    }
}

bool SimChip::bootloaderCommand(int id, bool read, const QByteArray& data, QByteArray* answer, int* refusal)
{
    // The bootloader knows the few application commands an upgrade needs; it answers
    // IS_BOOTLDR with one non-zero byte and refuses the rest.
    switch (id) {
    case 148:
        if (!read || !data.isEmpty())
            return false;
        answer->append('\x01');
        return true;
    case 361:
        if (read || data.size() != 1)
            return false;
        m_after = static_cast<int>(data.at(0) == 7 ? After::BaudUp : After::BaudDown);
        return true;
    case 501:
        if (read || data.size() != 1)
            return false;
        m_bootloaderMode = static_cast<quint8>(data.at(0));
        return true;
    case 3001:
        return read;
    case 3000: {
        if (read || data.size() != 5 || static_cast<quint8>(data.at(4)) > 1) {
            *refusal = 2;
            return false;
        }
        const quint32 length = le32(data, 0);
        if (length == 0 || length > kFlashSize) {
            *refusal = 3;
            return false;
        }
        m_quickActive = true;
        m_quickLength = length;
        m_quickTarget = static_cast<quint8>(data.at(4));
        const int chunks = static_cast<int>((length + kChunk - 1) / kChunk);
        m_quickImage = QByteArray(chunks * kChunk, '\xFF');
        m_quickReceived = QVector<bool>(chunks, false);
        m_quickDrop.clear();
        return true;
    }
    default:
        return false;
    }
}

// ---- bootloader packets ----

void SimChip::boot()
{
    m_mode = (m_appSource != 0 || m_macSource != 0) ? Mode::Bootloader : Mode::Application;
    m_chipBaud = kBaseBaud;
    m_transfer = Transfer::None;
    m_awaitStatusAck = false;
    m_quickActive = false;
    m_partial.clear();
    logLine(m_mode == Mode::Application ? QStringLiteral("boot application") : QStringLiteral("boot bootloader"));
}

void SimChip::sendAck(int command, int sequence)
{
    QByteArray fields;
    putLe16(fields, static_cast<quint32>(sequence));
    sendPacket(bootloaderPacket(0x10, command, fields), QStringLiteral("ack %1 seq %2").arg(command).arg(sequence));
}

void SimChip::sendStatus(int command)
{
    // Status data: the command's low byte, 0, then 1 for done (0 for failed).
    const bool bad = takeRule({ChipRule::BadStatus}, command, nullptr);
    QByteArray fields;
    fields.append('\x03');
    fields.append(static_cast<char>(command & 0xFF));
    fields.append('\0');
    fields.append(bad ? '\0' : '\x01');
    sendPacket(bootloaderPacket(0x02, command, fields), QStringLiteral("status %1%2").arg(command).arg(bad ? " bad" : ""));
    m_awaitStatusAck = true;
}

void SimChip::handleBootloader(const QByteArray& frame)
{
    const quint8 kind = static_cast<quint8>(frame.at(0));
    const int command = static_cast<int>(le16(frame, 1));
    logLine(QStringLiteral("in bootloader kind %1 command %2: %3").arg(kind, 2, 16, QLatin1Char('0')).arg(command).arg(hex(frame)));

    if (kind == 0x10) {
        handleAck(command, static_cast<int>(le16(frame, 3)));
        return;
    }
    if (kind == 0x11)
        return;

    ChipRule rule;
    if (takeRule({ChipRule::Nack, ChipRule::Silence, ChipRule::BadCrc}, command, &rule)) {
        if (rule.kind == ChipRule::Silence) {
            logLine(QStringLiteral("silent to %1").arg(command));
            return;
        }
        if (rule.kind == ChipRule::Nack) {
            refuse(command, rule.code);
            return;
        }
        m_breakNext = true;
    }

    switch (kind) {
    case 0x02:
        m_transfer = Transfer::None;
        m_awaitStatusAck = false;
        handleShortWrite(command, frame.mid(4, static_cast<quint8>(frame.at(3))));
        break;
    case 0x01:
        m_awaitStatusAck = false;
        handleWrite(command, le32(frame, 3));
        break;
    case 0x03:
        m_awaitStatusAck = false;
        handleRead(command, le32(frame, 3));
        break;
    case 0x04:
        handleData(command, static_cast<int>(le16(frame, 3)), frame.mid(6, static_cast<quint8>(frame.at(5))));
        break;
    default:
        break;
    }
    m_breakNext = false;
}

void SimChip::handleShortWrite(int command, const QByteArray& data)
{
    const auto sized = [&](int size) {
        if (data.size() == size)
            return true;
        refuse(command, 2);
        return false;
    };
    switch (command) {
    case 1:
        if (sized(1))
            sendAck(command, 0);
        return;
    case 4:
        if (!sized(1))
            return;
        sendAck(command, 0);
        boot();
        return;
    case 6: {
        if (!sized(1))
            return;
        const quint8 value = static_cast<quint8>(data.at(0));
        if (value & 1)
            m_appSource = value >> 1;
        else
            m_macSource = value >> 1;
        break;
    }
    case 7:
        if (!sized(1))
            return;
        m_upgradeState = static_cast<quint8>(data.at(0));
        if (m_upgradeState == 1 || m_upgradeState == 3)
            m_writeBase = -1;
        break;
    case 9:
    case 15: {
        if (!sized(8))
            return;
        const quint32 address = le32(data, 0);
        const quint32 length = le32(data, 4);
        if (address > kFlashSize || length > kFlashSize - address) {
            refuse(command, 4);
            return;
        }
        if (command == 9) {
            m_writeAddress = address;
            m_writeLength = length;
            if (m_writeBase < 0)
                m_writeBase = address;
        } else {
            m_readAddress = address;
            m_readLength = length;
        }
        break;
    }
    case 14:
        if (!sized(1))
            return;
        m_tableState = static_cast<quint8>(data.at(0));
        break;
    case 17:
    case 18: {
        if (!sized(4))
            return;
        const quint32 size = command == 17 ? kPage : kSector;
        const quint32 address = le32(data, 0) & ~(size - 1);
        if (address >= kFlashSize) {
            refuse(command, 4);
            return;
        }
        eraseRange(address, size);
        break;
    }
    case 19:
        if (!sized(4))
            return;
        m_protectedValue = le32(data, 0);
        break;
    default:
        refuse(command, 1);
        return;
    }
    sendAck(command, 0);
    sendStatus(command);
}

void SimChip::handleRead(int command, quint32 count)
{
    QByteArray data;
    bool withStatus = true;
    switch (command) {
    case 16: {
        if (m_readAddress > kFlashSize || count > kFlashSize - m_readAddress) {
            refuse(command, 4);
            return;
        }
        data = m_flash.mid(static_cast<int>(m_readAddress), static_cast<int>(count));
        const quint32 crcAt = kLookupTableAddress + 5;
        if (crcAt >= m_readAddress && crcAt < m_readAddress + count
            && takeRule({ChipRule::BadTableCrc}, command, nullptr))
            data[static_cast<int>(crcAt - m_readAddress)] = static_cast<char>(data.at(static_cast<int>(crcAt - m_readAddress)) ^ 0xFF);
        m_readAddress += count;
        break;
    }
    case 3: {
        withStatus = false;
        QByteArray info(6, '\0');
        info[0] = 1;
        info[1] = static_cast<char>(m_side);
        data = info.leftJustified(static_cast<int>(std::min<quint32>(count, 1024)), '\0', true);
        break;
    }
    case 20: {
        quint32 sum = 0;
        for (quint32 i = 0; i + 4 <= m_lastBlockLength; i += 4)
            sum += le32(m_flash, static_cast<int>(m_lastBlockAddress + i));
        QByteArray four;
        putLe32(four, sum);
        data = four.leftJustified(static_cast<int>(std::min<quint32>(count, 1024)), '\0', true);
        break;
    }
    default:
        refuse(command, 1);
        return;
    }
    m_transfer = Transfer::Read;
    m_transferCommand = command;
    m_transferData = data;
    m_transferSequence = 0;
    ChipRule stall;
    m_stallAfter = takeRule({ChipRule::StallRead}, command, &stall) ? stall.block : -1;
    ChipRule empty;
    m_emptyLeft = takeRule({ChipRule::EmptyData}, command, &empty) ? empty.block : 0;
    sendAck(command, 0);
    if (withStatus)
        sendStatus(command);   // the data follow the host's ack of the status
    else
        sendNextData();
}

void SimChip::sendNextData()
{
    if (m_transferData.isEmpty()) {
        m_transfer = Transfer::None;
        return;
    }
    if (m_stallAfter >= 0 && m_transferSequence >= m_stallAfter) {
        logLine(QStringLiteral("read %1 stalls after %2 packets").arg(m_transferCommand).arg(m_transferSequence));
        m_transfer = Transfer::None;
        return;
    }
    QByteArray piece;
    if (m_emptyLeft > 0)
        --m_emptyLeft;
    else
        piece = m_transferData.left(kDataPiece);
    m_transferData.remove(0, piece.size());
    QByteArray fields;
    putLe16(fields, static_cast<quint32>(++m_transferSequence));
    fields.append(static_cast<char>(piece.size()));
    fields.append(piece);
    sendPacket(bootloaderPacket(0x04, m_transferCommand, fields),
               QStringLiteral("data %1 seq %2").arg(m_transferCommand).arg(m_transferSequence));
}

void SimChip::handleAck(int command, int sequence)
{
    if (m_transfer != Transfer::Read || command != m_transferCommand) {
        m_awaitStatusAck = false;
        return;
    }
    if (m_awaitStatusAck && sequence == 0) {
        m_awaitStatusAck = false;
        sendNextData();
    } else if (!m_awaitStatusAck && sequence == m_transferSequence) {
        sendNextData();
    }
}

void SimChip::handleWrite(int command, quint32 total)
{
    if (command != 10) {
        refuse(command, 1);
        return;
    }
    if (m_writeAddress > kFlashSize || total > kFlashSize - m_writeAddress) {
        refuse(command, 4);
        return;
    }
    m_transfer = Transfer::Write;
    m_transferCommand = command;
    m_transferData.clear();
    m_transferTotal = total;
    m_transferSequence = 0;
    sendAck(command, 0);
    if (total == 0) {
        m_transfer = Transfer::None;
        sendStatus(command);
    }
}

void SimChip::handleData(int command, int sequence, const QByteArray& data)
{
    if (m_transfer != Transfer::Write || command != m_transferCommand) {
        refuse(command, 3);
        return;
    }
    if (sequence == m_transferSequence) {   // a repeat of the last piece
        sendAck(command, sequence);
        return;
    }
    if (sequence != m_transferSequence + 1
        || static_cast<quint32>(m_transferData.size() + data.size()) > m_transferTotal) {
        refuse(command, 3);
        return;
    }
    m_transferSequence = sequence;
    m_transferData.append(data);
    sendAck(command, sequence);
    if (static_cast<quint32>(m_transferData.size()) < m_transferTotal)
        return;
    programBlock(m_writeAddress, m_transferData);
    m_writeAddress += m_transferTotal;
    m_transfer = Transfer::None;
    m_transferData.clear();
    sendStatus(command);
}

void SimChip::programBlock(quint32 address, QByteArray data)
{
    if (m_writeBase < 0)
        m_writeBase = address;
    const int block = static_cast<int>((static_cast<qint64>(address) - m_writeBase) / 1024);
    if (takeRule({ChipRule::CorruptBlock}, 10, nullptr, [block](const ChipRule& r) { return r.block == block; })) {
        // A byte that did not take: it stays as it was, so a second write can still set it.
        for (int i = 0; i < data.size(); ++i) {
            const int at = static_cast<int>(address) + i;
            if ((static_cast<quint8>(m_flash.at(at)) & static_cast<quint8>(data.at(i))) != static_cast<quint8>(m_flash.at(at))) {
                data[i] = m_flash.at(at);
                logLine(QStringLiteral("block %1 corrupt at %2").arg(block).arg(at));
                break;
            }
        }
    }
    // NOR flash: programming only clears bits.
    for (int i = 0; i < data.size(); ++i) {
        const int at = static_cast<int>(address) + i;
        m_flash[at] = static_cast<char>(m_flash.at(at) & data.at(i));
    }
    m_lastBlockAddress = address;
    m_lastBlockLength = static_cast<quint32>(data.size());
}

void SimChip::eraseRange(quint32 address, quint32 length)
{
    const quint32 end = std::min(kFlashSize, address + length);
    logLine(QStringLiteral("erase %1..%2").arg(address, 0, 16).arg(end, 0, 16));
    m_flash.replace(static_cast<int>(address), static_cast<int>(end - address),
                    QByteArray(static_cast<int>(end - address), '\xFF'));
}

bool SimChip::findImage(int id, quint32* address, quint32* size) const
{
    const int header = static_cast<int>(kLookupTableAddress);
    const quint32 length = le16(m_flash, header + 2);
    const int count = static_cast<quint8>(m_flash.at(header + 4));
    for (int i = 0; i < count && static_cast<quint32>(i * 11 + 11) <= length; ++i) {
        const int at = header + 9 + i * 11;
        if (static_cast<quint8>(m_flash.at(at)) == id) {
            *address = le32(m_flash, at + 1);
            *size = le32(m_flash, at + 5);
            return true;
        }
    }
    return false;
}

// ---- quick burn ----

void SimChip::answerQuickBurn(int index, const QByteArray& data)
{
    QByteArray out;
    out.append('\xFF');
    out.append(static_cast<char>(kReadResponse));
    out.append('\0');
    putLe16(out, static_cast<quint32>(index));
    out.append(data);
    sendApplication(3, out, QStringLiteral("quick burn answer %1").arg(index, 0, 16));
}

void SimChip::handleQuickBurn(const QByteArray& frame)
{
    const int index = static_cast<int>(le16(frame, 2));
    if (m_mode != Mode::Bootloader) {
        logLine(QStringLiteral("in quick burn %1 ignored by the application").arg(index));
        return;
    }
    if (index < 0xFFF0) {
        const int chunks = m_quickReceived.size();
        if (!m_quickActive || index >= chunks) {
            logLine(QStringLiteral("in chunk %1 unexpected").arg(index));
            return;
        }
        if (m_quickDrop.contains(index)) {
            logLine(QStringLiteral("in chunk %1 lost").arg(index));
            return;
        }
        logLine(QStringLiteral("in chunk %1").arg(index));
        m_quickImage.replace(index * kChunk, kChunk, frame.mid(4, kChunk));
        m_quickReceived[index] = true;
        return;
    }

    logLine(QStringLiteral("in quick burn %1: %2").arg(index, 0, 16).arg(hex(frame.left(8))));
    ChipRule rule;
    const bool faulted = index == 0xFFFF
        ? takeRule({ChipRule::Nack, ChipRule::Silence, ChipRule::BadCrc, ChipRule::BeginNotReady}, index, &rule)
        : takeRule({ChipRule::Nack, ChipRule::Silence, ChipRule::BadCrc}, index, &rule);
    if (faulted && rule.kind == ChipRule::Silence) {
        logLine(QStringLiteral("silent to %1").arg(index, 0, 16));
        return;
    }
    if (faulted && rule.kind == ChipRule::Nack) {
        refuse(index, rule.code);
        return;
    }
    if (faulted && rule.kind == ChipRule::BadCrc)
        m_breakNext = true;

    // A pass runs from the begin or from one missing-chunk report to the next.
    const auto startPass = [this] {
        ChipRule drop;
        m_quickDrop = takeRule({ChipRule::DropChunks}, -1, &drop) ? drop.chunks : QList<int>();
    };
    switch (index) {
    case 0xFFFF: {
        const bool ready = m_quickActive && !(faulted && rule.kind == ChipRule::BeginNotReady);
        answerQuickBurn(index, QByteArray(1, ready ? '\x02' : '\x01'));
        if (ready)
            startPass();
        break;
    }
    case 0xFFFE: {
        QList<int> missing;
        for (int i = 0; i < m_quickReceived.size(); ++i)
            if (!m_quickReceived.at(i))
                missing.append(i);
        QByteArray data;
        putLe16(data, static_cast<quint32>(missing.size()));
        for (int i = 0; i < missing.size() && i < kMaxListed; ++i)
            putLe16(data, static_cast<quint32>(missing.at(i)));
        answerQuickBurn(index, data);
        startPass();
        break;
    }
    case 0xFFFB:
    case 0xFFFC:
        finishQuickBurn(index == 0xFFFB);
        break;
    default:
        logLine(QStringLiteral("unknown quick burn index %1").arg(index, 0, 16));
        break;
    }
    m_breakNext = false;
}

void SimChip::finishQuickBurn(bool stay)
{
    const int index = stay ? 0xFFFB : 0xFFFC;
    quint32 address = 0;
    quint32 size = 0;
    if (!m_quickActive || !findImage(m_quickTarget == 0 ? 9 : 6, &address, &size)
        || address > kFlashSize || m_quickLength > kFlashSize - address) {
        refuse(index, 5);
        return;
    }
    eraseRange(address & ~(kSector - 1), ((address + m_quickLength + kSector - 1) & ~(kSector - 1)) - (address & ~(kSector - 1)));
    // The image lands as one write; faults of flash blocks are the legacy path's.
    for (quint32 i = 0; i < m_quickLength; ++i)
        m_flash[static_cast<int>(address + i)] = static_cast<char>(m_flash.at(static_cast<int>(address + i)) & m_quickImage.at(static_cast<int>(i)));
    m_quickActive = false;
    answerQuickBurn(index, QByteArray(1, '\x01'));
    if (m_chipBaud != kBaseBaud) {
        m_chipBaud = kBaseBaud;
        logLine(QStringLiteral("chip baud %1").arg(m_chipBaud));
        if (takeRule({ChipRule::GarbageAfterBaud}, index, nullptr))
            m_armGarbage = true;
    }
    if (!stay) {
        // Finishing without staying boots the new image.
        m_appSource = 0;
        m_macSource = 0;
        boot();
    }
}

} // namespace sim
