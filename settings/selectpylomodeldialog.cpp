/*
 * Turns a choice of first-generation unit into a code from 0 to 13 and back, and a code into
 * model, revision and serial. The form's lists hold the state: modelCode reads them and
 * setModelCode writes them. After a change of model or interface, runModelChoice must run, because
 * it decides which lists, warnings and help are visible. codeTable and codeForSelection hold the
 * same mapping in opposite directions and must be changed together.
 */
#include "selectpylomodeldialog.h"
#include "ui_selectpylomodeldialog.h"

#include "pylomodels.h"
#include "pylotypes.h"
#include "serialrevhelpdialog.h"

#include <QDesktopServices>
#include <QSettings>

namespace {

// List indexes of the form.
enum Model { Pylo = 0, PyloPro = 1, Pylo2000 = 2 };
// The SDI entries come first, so the HDMI pair can be taken off the end without moving them. For
// the plain Pylo these values are also the codes 0 to 3.
enum Interface { SdiTx = 0, SdiRx = 1, HdmiTx = 2, HdmiRx = 3 };

// Ties a code to the list positions that show it and to the unit it reports. The two revisions
// differ: code 7 is entry 1 of its revision list but reports revision 6. Codes 11 and 12 report
// the same model and revision, so a unit does not always lead back to one code.
struct CodeRow {
    FirstGenSelection selection;
    FirstGenKind kind;    // the unit, whose model code the model table gives
    qint32 revision;
};

using R = FirstGenRevisionList;
using K = FirstGenKind;

// Indexed by FirstGenModelCode.
const CodeRow codeTable[FirstGenCodeNone] = {
    {{Pylo, SdiTx, R::None, -1}, K::PyloSdiTx, 0},
    {{Pylo, SdiRx, R::None, -1}, K::PyloSdiRx, 0},
    {{Pylo, HdmiTx, R::None, -1}, K::PyloHdmiTx, 0},
    {{Pylo, HdmiRx, R::None, -1}, K::PyloHdmiRx, 0},
    {{PyloPro, HdmiTx, R::None, -1}, K::ProHdmiTx, 0},
    {{PyloPro, HdmiRx, R::None, -1}, K::ProHdmiRx, 0},
    {{PyloPro, SdiTx, R::ProSdiTx, 0}, K::ProSdiTx, 0},
    {{PyloPro, SdiTx, R::ProSdiTx, 1}, K::ProSdiTx, 6},
    {{PyloPro, SdiRx, R::ProSdiRx, 0}, K::ProSdiRx, 0},
    {{PyloPro, SdiRx, R::ProSdiRx, 1}, K::ProSdiRx, 3},
    {{Pylo2000, SdiTx, R::Pro2kTx, 0}, K::Pylo2000Tx, 0},
    {{Pylo2000, SdiTx, R::Pro2kTx, 1}, K::Pylo2000Tx, 2},
    {{Pylo2000, SdiTx, R::Pro2kTx, 2}, K::Pylo2000Tx, 2},
    {{Pylo2000, SdiRx, R::None, -1}, K::Pylo2000Rx, 0},
};

bool isUnitCode(int code)
{
    return code >= 0 && code < FirstGenCodeNone;
}

// Placeholder of the maker's web host until one is stored.
const char* const defaultWebHost = "www.vantrel.example";

} // namespace

std::optional<FirstGenUnit> firstGenUnit(int code)
{
    if (!isUnitCode(code))
        return std::nullopt;
    return FirstGenUnit{firstGenModelCode(codeTable[code].kind), codeTable[code].revision};
}

PyloModelInfo firstGenModelInfo(int code)
{
    // An invalid code gives model -1, whose unsigned product is 4294867296, the bit pattern of
    // -100000 in 32 bits.
    const FirstGenUnit unit = firstGenUnit(code).value_or(FirstGenUnit{-1, 0});
    PyloModelInfo info;
    info.model = unit.model;
    // Two's complement wrap is intended: no unit gives the serial -100000.
    info.serial = static_cast<quint32>(unit.model) * 100000u;
    info.revision = unit.revision;
    return info;
}

QUrl firstGenDownloadsPageUrl()
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("Vantrel Fernwheel"));
    settings.beginGroup(QStringLiteral("Settings"));
    const QString host = settings.value(QStringLiteral("WebHost")).toString().trimmed();

    QUrl url;
    url.setScheme(QStringLiteral("http"));
    // Strict parsing refuses a malformed host instead of correcting it, which leaves the URL
    // invalid for the check below. A stored "a b" therefore ends as the default host.
    url.setHost(host, QUrl::StrictMode);
    // A stored value that is no host name must not send the browser elsewhere.
    if (host.isEmpty() || !url.isValid() || url.host().isEmpty())
        url.setHost(QLatin1String(defaultWebHost));
    url.setPath(QStringLiteral("/pages/downloads"));
    url.setFragment(QStringLiteral("pylo"));
    return url;
}

SelectPyloModelDialog::SelectPyloModelDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::SelectPyloModelDialog>())
{
    ui->setupUi(this);
    // Created once and owned by this dialog, so each press of the help button shows the same
    // object.
    m_help = new serialRevHelpDialog(this);
    setModelCode(-1);
    ui->origPyloComboBox->setCurrentIndex(-1);
    ui->origPyloRxTxComboBox->hide();
    ui->warningUpgradableLabel->hide();
    ui->warningNotUpgradeableLabel->hide();
}

SelectPyloModelDialog::~SelectPyloModelDialog() = default;

FirstGenRevisionList SelectPyloModelDialog::revisionListFor(int model, int iface)
{
    if (model == PyloPro && iface == SdiTx)
        return R::ProSdiTx;
    if (model == PyloPro && iface == SdiRx)
        return R::ProSdiRx;
    if (model == Pylo2000 && iface == SdiTx)
        return R::Pro2kTx;
    return R::None;
}

// A revision of -1 does not count as the oldest: Pro with SDI TX gives 7, and Pylo 2000 with SDI
// TX gives 12. A model or interface outside the lists gives FirstGenCodeNone.
int SelectPyloModelDialog::codeForSelection(int model, int iface, int revision)
{
    switch (model) {
    case Pylo:
        if (iface >= SdiTx && iface <= HdmiRx)
            return iface;
        break;
    case PyloPro:
        switch (iface) {
        case SdiTx: return revision == 0 ? 6 : 7;
        case SdiRx: return revision == 0 ? 8 : 9;
        case HdmiTx: return 4;
        case HdmiRx: return 5;
        }
        break;
    case Pylo2000:
        if (iface == SdiTx)
            return revision == 0 ? 10 : revision == 1 ? 11 : 12;
        if (iface == SdiRx)
            return 13;
        break;
    }
    return FirstGenCodeNone;
}

FirstGenSelection SelectPyloModelDialog::selectionForCode(int code)
{
    if (!isUnitCode(code))
        return FirstGenSelection{};
    return codeTable[code].selection;
}

QComboBox* SelectPyloModelDialog::revisionCombo(FirstGenRevisionList list) const
{
    switch (list) {
    case R::ProSdiTx: return ui->origPyloProSDITxRevComboBox;
    case R::ProSdiRx: return ui->origPyloProSDIRxRevComboBox;
    case R::Pro2kTx: return ui->origPyloPro2KTxRevComboBox;
    case R::None: break;
    }
    return nullptr;
}

// With no model selected the interface index does not matter, and the result is FirstGenCodeNone.
int SelectPyloModelDialog::modelCode() const
{
    const int model = ui->origPyloComboBox->currentIndex();
    const int iface = ui->origPyloRxTxComboBox->currentIndex();
    const QComboBox* revision = revisionCombo(revisionListFor(model, iface));
    return codeForSelection(model, iface, revision ? revision->currentIndex() : -1);
}

void SelectPyloModelDialog::setModelCode(int code)
{
    if (isUnitCode(code)) {
        const FirstGenSelection& selection = codeTable[code].selection;
        ui->origPyloComboBox->setCurrentIndex(selection.model);
        // After a Pylo 2000 the interface list has two entries only. The HDMI pair must be back
        // before index 2 or 3 is selected, or nothing would be selected.
        if (selection.model != Pylo2000)
            ensureHdmiEntries();
        ui->origPyloRxTxComboBox->setCurrentIndex(selection.iface);
        if (QComboBox* revision = revisionCombo(selection.revisionList))
            revision->setCurrentIndex(selection.revision);
    } else {
        ui->origPyloComboBox->setCurrentIndex(-1);
        ui->origPyloRxTxComboBox->setCurrentIndex(0);
    }
    // Setting an index in code does not emit activated, so the visibility is updated here. It
    // comes last because the warning depends on the revision index set above.
    runModelChoice(ui->origPyloComboBox->currentIndex());
}

// Puts back the entries that runModelChoice removes for the Pylo 2000, at the positions Interface
// gives them. With four entries present it does nothing.
void SelectPyloModelDialog::ensureHdmiEntries()
{
    QComboBox* box = ui->origPyloRxTxComboBox;
    if (box->count() < 4) {
        box->insertItem(HdmiTx, QStringLiteral("HDMI TX"));
        box->insertItem(HdmiRx, QStringLiteral("HDMI RX"));
    }
}

// Fits the interface list to the model, then shows the one revision list that belongs to the pair,
// then picks the warning. Without a model it hides all of these and returns early.
void SelectPyloModelDialog::runModelChoice(int model)
{
    QComboBox* interfaces = ui->origPyloRxTxComboBox;
    const int before = interfaces->currentIndex();

    if (model == Pylo2000) {
        // The Pylo 2000 has SDI connectors only; keep the direction the user had.
        if (before == HdmiTx)
            interfaces->setCurrentIndex(SdiTx);
        else if (before == HdmiRx)
            interfaces->setCurrentIndex(SdiRx);
        // The selection has already moved, for example from HDMI RX at 3 to SDI RX at 1, so
        // removing entries 3 and 2 does not disturb it.
        while (interfaces->count() > 2)
            interfaces->removeItem(interfaces->count() - 1);
    } else {
        ensureHdmiEntries();
        if (model != Pylo && model != PyloPro) {
            interfaces->hide();
            for (R list : {R::ProSdiTx, R::ProSdiRx, R::Pro2kTx})
                revisionCombo(list)->hide();
            ui->snAndRevLabel->hide();
            ui->helpButton->hide();
            ui->warningUpgradableLabel->hide();
            ui->warningNotUpgradeableLabel->hide();
            return;
        }
    }

    // The index is read again here because the Pylo 2000 branch may have changed it: HDMI TX has
    // become SDI TX, which has a revision list.
    QComboBox* shown = revisionCombo(revisionListFor(model, interfaces->currentIndex()));
    for (R list : {R::ProSdiTx, R::ProSdiRx, R::Pro2kTx}) {
        QComboBox* box = revisionCombo(list);
        // When the pair has no revision list, shown is null and all three boxes are hidden.
        box->setVisible(box == shown);
    }
    ui->snAndRevLabel->setVisible(shown != nullptr);
    ui->helpButton->setVisible(shown != nullptr);

    if (shown) {
        // A list that was hidden keeps its index, so the warning follows the choice it still
        // holds.
        applyRevisionRule(shown->currentIndex());
    } else {
        // A pair without a revision list has no oldest entry to exclude and counts as upgradable.
        ui->warningUpgradableLabel->show();
        ui->warningNotUpgradeableLabel->hide();
    }
    interfaces->show();
}

// An empty selection, -1, counts as upgradable, in line with codeForSelection treating it as a
// later revision.
void SelectPyloModelDialog::applyRevisionRule(int revision)
{
    // Index 0 of every revision list is the oldest hardware, which this
    // application cannot upgrade.
    ui->warningNotUpgradeableLabel->setVisible(revision == 0);
    ui->warningUpgradableLabel->setVisible(revision != 0);
}

void SelectPyloModelDialog::on_applyButton_clicked()
{
    accept();
}

void SelectPyloModelDialog::on_closeButton_clicked()
{
    reject();
}

// The activated signal comes from the user's choice only, so the index changes made inside
// runModelChoice do not call it again.
void SelectPyloModelDialog::on_origPyloComboBox_activated(int index)
{
    runModelChoice(index);
}

void SelectPyloModelDialog::on_origPyloRxTxComboBox_activated(int)
{
    runModelChoice(ui->origPyloComboBox->currentIndex());
}

void SelectPyloModelDialog::on_origPyloProSDITxRevComboBox_activated(int index)
{
    applyRevisionRule(index);
}

void SelectPyloModelDialog::on_origPyloProSDIRxRevComboBox_activated(int index)
{
    applyRevisionRule(index);
}

void SelectPyloModelDialog::on_origPyloPro2KTxRevComboBox_activated(int index)
{
    applyRevisionRule(index);
}

void SelectPyloModelDialog::on_helpButton_clicked()
{
    m_help->show();
}

void SelectPyloModelDialog::on_warningNotUpgradeableLabel_linkActivated(const QString&)
{
    // The label's own link target only marks the link; the page is always the same.
    QDesktopServices::openUrl(firstGenDownloadsPageUrl());
}
