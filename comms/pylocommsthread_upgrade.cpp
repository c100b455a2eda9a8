// The upgrade batch on the controller link and on the direct radio link.

#include "pylocommsthread.h"

#include <QMutexLocker>

namespace {
// The order in which a batch serves its components.
const quint64 ControllerBatchOrder[] = {
    UpgradeRequestBits::XmegaDfu, UpgradeRequestBits::Xmega, UpgradeRequestBits::Fpga,
    UpgradeRequestBits::Fx3, UpgradeRequestBits::App, UpgradeRequestBits::Mac,
    UpgradeRequestBits::Dual, UpgradeRequestBits::Storage,
};
const quint64 RadioBatchOrder[] = {
    UpgradeRequestBits::XmegaDfu, UpgradeRequestBits::App, UpgradeRequestBits::Mac,
    UpgradeRequestBits::Storage,
};
} // namespace

// No component routine is present yet: the first pending component fails, which
// ends the batch as any failed component does.
void PyloCommsThread::controllerUpgradeBatch()
{
    for (quint64 bit : ControllerBatchOrder) {
        if (upgradePending(bit)) {
            answerUpgrade(bit, false);
            return;
        }
    }
}

void PyloCommsThread::radioUpgradeBatch()
{
    for (quint64 bit : RadioBatchOrder) {
        if (upgradePending(bit)) {
            answerUpgrade(bit, false);
            return;
        }
    }
}

int PyloCommsThread::runDfuUpgrade()
{
    return 1;
}
