// What every row of the settings table shares: finding a row, its read flag, its
// value for the window, and the steps of a one-byte controller setting.

#include "pylocommsthread.h"

#include "pylomodels.h"

#include <QMutexLocker>

const PyloCommsThread::SettingRow* PyloCommsThread::settingRow(quint64 bit)
{
    for (const SettingRow& row : settingRows()) {
        if (row.bit == bit)
            return &row;
    }
    return nullptr;
}

PyloCommsThread::SettingOutcome PyloCommsThread::confirmed(bool ok, const QString& sent)
{
    if (ok)
        return {};
    return {false, sent + QStringLiteral(" not confirmed")};
}

// Under the mutex: each setting is read again on the next link.
void PyloCommsThread::clearSettingReadFlags()
{
    for (const SettingRow& row : settingRows()) {
        if (row.members.readFlag)
            this->*row.members.readFlag = false;
    }
}

void PyloCommsThread::noteSettingRead(InfoPass& pass, const SettingRow& row)
{
    if (pass.failed & row.info.quietAfterFailed)
        return;
    const quint64 bit = row.bit;
    if (bit >> 32)
        pass.high |= bit >> 32;
    else
        pass.low |= bit;
}

bool PyloCommsThread::settingKnown(quint64 bit) const
{
    const SettingRow* row = settingRow(bit);
    QMutexLocker lock(&mutex);
    return row && row->members.readFlag && this->*row->members.readFlag;
}

quint8 PyloCommsThread::settingValue(quint64 bit) const
{
    const SettingRow* row = settingRow(bit);
    QMutexLocker lock(&mutex);
    return row && row->members.value ? this->*row->members.value : 0;
}

PyloCommsThread::StepEnd PyloCommsThread::readSettingsAt(ReadAt at, InfoPass& pass)
{
    for (const SettingRow& row : settingRows()) {
        if (row.info.at != at || (row.info.unread && !(this->*row.info.unread)(pass, row)))
            continue;
        const StepEnd end = (this->*row.info.read)(pass, row);
        if (end != StepEnd::Next)
            return end;
    }
    return StepEnd::Next;
}

// The unit is known: the reconnect count starts again, and the settings of the
// controller itself are read once per link.
void PyloCommsThread::readIdentitySettings(quint64& low)
{
    quint64 high = 0;
    const LinkSnapshot link = linkSnapshot();
    {
        QMutexLocker lock(&mutex);
        reconnectAttempts = 0;
    }
    InfoPass pass{link.handle, link.model, RadioReach::Controller, low, high};
    readSettingsAt(ReadAt::WithIdentity, pass);
}

bool PyloCommsThread::fanModeReadable(const InfoPass& pass, const SettingRow&) const
{
    return modelFeatures(pass.model).readsFanMode;
}

bool PyloCommsThread::onTransmitter(const InfoPass&, const SettingRow&) const
{
    return linkSnapshot().side == SideTx;
}

// Once read, the value is reported on every pass. A unit that does not answer leaves
// it for the next pass; the rows after it are read all the same.
PyloCommsThread::StepEnd PyloCommsThread::readCommandByte(InfoPass& pass, const SettingRow& row)
{
    bool known;
    {
        QMutexLocker lock(&mutex);
        known = this->*row.members.readFlag;
    }
    if (!known) {
        quint8 value = 0;
        int length = 1;
        known = pylo_send_cmd(pass.handle, row.members.command, nullptr, 0, &value, &length, 1000) == 0 && length >= 1;
        if (known) {
            QMutexLocker lock(&mutex);
            this->*row.members.value = value;
            this->*row.members.readFlag = true;
        }
    }
    if (known)
        noteSettingRead(pass, row);
    else
        pass.failed |= row.bit;
    return StepEnd::Next;
}

PyloCommsThread::SettingOutcome PyloCommsThread::writeCommandByte(const RequestPass&, const SettingRow& row)
{
    quint8 value;
    {
        QMutexLocker lock(&mutex);
        value = this->*row.members.requested;
    }
    const int rc = pylo_send_cmd(deviceHandle, row.members.command, &value, 1, nullptr, nullptr, 1000);
    if (rc == 0)
        return {};
    return {false, exchangeFailure(QStringLiteral("controller command 0x%1").arg(row.members.command, 2, 16, QLatin1Char('0')), rc)};
}
