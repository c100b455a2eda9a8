/*
 * Fills a table with one tick box per channel from the unit's exclusion list, judges the ticks on
 * every change and encodes the unticked rows on request. A second-generation load is handed its
 * list directly. A third-generation load reads what setChannelState stored, so that call must come
 * first, and a bandwidth click rebuilds the rows from the same stored list. m_table, use20MHz and
 * enabledBoxes must describe the same rows, because the exclusion getters match boxes to rows by
 * position.
 */
#include "configfreqchannelsdialog.h"
#include "ui_configfreqchannelsdialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QTableWidgetItem>

#include <cstring>

ConfigFreqChannelsDialog::ConfigFreqChannelsDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::ConfigFreqChannelsDialog>())
{
    ui->setupUi(this);
    QHeaderView* header = ui->FreqTable->horizontalHeader();
    header->setFixedHeight(28);
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->setStretchLastSection(true);
    ui->FreqTable->setColumnWidth(0, 200);
    QHeaderView* rows = ui->FreqTable->verticalHeader();
    rows->setMinimumSectionSize(24);
    rows->setSectionResizeMode(QHeaderView::Fixed);
    ui->FreqTable->setTabKeyNavigation(false);
    ui->FreqTable->setFocusPolicy(Qt::NoFocus);
    ui->FreqTable->setSelectionMode(QAbstractItemView::NoSelection);
}

// Defaulted here because unique_ptr needs the complete Ui class to delete it.
ConfigFreqChannelsDialog::~ConfigFreqChannelsDialog() = default;

void ConfigFreqChannelsDialog::clearRows()
{
    // Both lists hold plain pointers to objects the table owns and deletes with its rows, so they
    // must be emptied whenever the rows go.
    frequencyItems.clear();
    enabledBoxes.clear();
    ui->FreqTable->setRowCount(0);
}

void ConfigFreqChannelsDialog::addItemCell(int row, int column, const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    // The table takes ownership of the item. The row must already exist, which is why the loaders
    // call insertRow first.
    ui->FreqTable->setItem(row, column, item);
    frequencyItems.append(item);
}

void ConfigFreqChannelsDialog::addCheckBoxCell(int row, int column, bool checked)
{
    auto* cell = new QWidget;
    auto* layout = new QHBoxLayout(cell);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setAlignment(Qt::AlignCenter);
    auto* box = new QCheckBox(cell);
    layout->addWidget(box);
    // Connected before the tick is set, so a ticked box runs the check while it is not yet in
    // enabledBoxes. That result is provisional; the loaders run the check again at the end.
    connect(box, &QCheckBox::stateChanged, this, &ConfigFreqChannelsDialog::checkBoxStateChanged);
    box->setChecked(checked);
    ui->FreqTable->setCellWidget(row, column, cell);
    enabledBoxes.append(box);
}

void ConfigFreqChannelsDialog::loadGen2Channels(const quint8 list[kChannelListBytes], int region)
{
    clearRows();
    deviceChannelBytes = kGen2StoredBytes;
    ui->BandGroupBox->hide();
    gen2Region = region;
    // Set before any box is added, because the check applies the limit of 14 only to
    // second-generation rows.
    m_gen2 = true;

    m_table = gen2ChannelTableForRegion(region);
    markGen2Exclusions(m_table, list);

    ui->unicastMulticastWarningLabel->show();
    ui->broadcastWarningLabel->hide();

    for (int i = 0; i < m_table.size(); ++i) {
        const ChannelTableEntry& e = m_table[i];
        ui->FreqTable->insertRow(i);
        ui->FreqTable->setRowHeight(i, 24);
        addItemCell(i, 0, channelRowText(e.frequency, e.dfsKind));
        addCheckBoxCell(i, 1, e.enabled);
    }
    // Needed even after the boxes have fired: the last box was not counted then, and unticked
    // boxes fire nothing.
    checkBoxStateChanged(0);
}

void ConfigFreqChannelsDialog::setChannelState(const quint8 list[kChannelListBytes], int byteCount,
                                               int region, quint8 bandwidth, bool offer20MHz)
{
    // Copies the full 52 bytes whatever byteCount says, so the caller's array must be that long.
    // This method only stores; the rows appear with loadGen3Channels.
    std::memcpy(deviceChannels, list, kChannelListBytes);
    // The count comes from the unit; the list never holds more than the buffer.
    deviceChannelBytes = qint8(qBound(0, byteCount, kChannelListBytes));
    gen3Region = region;
    // Only 0 means 40 MHz; anything else the unit reports is taken as 20 MHz.
    use20MHz = bandwidth != 0 ? 1 : 0;
    ui->BandGroupBox->show();
    // setChecked does not emit clicked, so the bandwidth slots do not run and nothing is loaded
    // here.
    ui->Band20MHzRadioButton->setChecked(use20MHz != 0);
    ui->Band40MHzRadioButton->setChecked(use20MHz == 0);
    ui->Band20MHzRadioButton->setVisible(offer20MHz);
}

void ConfigFreqChannelsDialog::loadGen3Channels()
{
    clearRows();
    m_gen2 = false;
    m_table = gen3ChannelTableForRegion(gen3Region);
    // Marks come from the stored list each time, so ticks changed by the user are lost when the
    // bandwidth is switched.
    markGen3Exclusions(m_table, deviceChannels, deviceChannelBytes);
    if (use20MHz == 0)
        applyLeaderFallback(m_table);

    ui->unicastMulticastWarningLabel->show();
    ui->broadcastWarningLabel->hide();

    if (use20MHz != 0) {
        for (int i = 0; i < m_table.size(); ++i) {
            const ChannelTableEntry& e = m_table[i];
            ui->FreqTable->insertRow(i);
            ui->FreqTable->setRowHeight(i, 24);
            addItemCell(i, 0, channelRowText(e.frequency, e.dfsKind));
            addCheckBoxCell(i, 1, e.enabled);
        }
    } else {
        const QVector<int> leaders = gen3LeaderRows(m_table);
        for (int i = 0; i < leaders.size(); ++i) {
            const ChannelTableEntry& leader = m_table[leaders[i]];
            const ChannelTableEntry& partner = m_table[leaders[i] + 1];
            ui->FreqTable->insertRow(i);
            ui->FreqTable->setRowHeight(i, 24);
            // The leader is the lower half, so the 40 MHz centre lies 10 MHz above it: 5180 and
            // 5200 are shown as 5190 MHz.
            addItemCell(i, 0, channelRowText(leader.frequency + 10, leader.dfsKind));
            // One excluded half is enough to untick the pair: with 5200 alone in the list, the
            // 5190 row is unticked.
            addCheckBoxCell(i, 1, leader.enabled && partner.enabled);
        }
    }
    checkBoxStateChanged(0);
}

bool ConfigFreqChannelsDialog::is20MHz() const
{
    return ui->Band20MHzRadioButton->isChecked();
}

// Entry i belongs to the i-th row on screen, the order the builders expect. While a row is being
// added there is one box fewer than rows, so the smaller count is used.
QVector<bool> ConfigFreqChannelsDialog::ticks() const
{
    QVector<bool> t;
    const int n = qMin(ui->FreqTable->rowCount(), enabledBoxes.size());
    for (int i = 0; i < n; ++i)
        t.append(enabledBoxes[i]->isChecked());
    return t;
}

void ConfigFreqChannelsDialog::excludedChannelsGen2(quint8 list[kChannelListBytes]) const
{
    // The byte count is dropped: unused pairs stay zero and match no channel when read back.
    buildGen2Exclusions(m_table, ticks(), list);
}

void ConfigFreqChannelsDialog::excludedChannelsGen3(quint8 list[kChannelListBytes],
                                                    quint8* byteCount, bool use20MHzFlag) const
{
    // The layout follows the rows the user ticked, whatever bandwidth is requested.
    Q_UNUSED(use20MHzFlag);
    *byteCount = quint8(buildGen3Exclusions(m_table, ticks(), use20MHz != 0, list));
}

void ConfigFreqChannelsDialog::on_applyButton_clicked()
{
    accept();
}

void ConfigFreqChannelsDialog::on_closeButton_clicked()
{
    reject();
}

void ConfigFreqChannelsDialog::on_selectButton_clicked()
{
    const bool tick = ui->selectButton->text() == QLatin1String("Enable All");
    // Each box that changes runs the check, so the warning and the Apply button are up to date
    // when the loop ends.
    for (QCheckBox* box : enabledBoxes)
        box->setChecked(tick);
    ui->selectButton->setText(tick ? tr("Disable All") : tr("Enable All"));
}

void ConfigFreqChannelsDialog::on_Band40MHzRadioButton_clicked()
{
    // Must be set before the load, which picks the row layout by it.
    use20MHz = 0;
    loadGen3Channels();
}

void ConfigFreqChannelsDialog::on_Band20MHzRadioButton_clicked()
{
    use20MHz = 1;
    loadGen3Channels();
}

void ConfigFreqChannelsDialog::checkBoxStateChanged(int state)
{
    Q_UNUSED(state);
    // Counts all boxes afresh, so the state passed in does not matter and the loaders can pass 0.
    // A region without rows ends up with Apply disabled.
    const QVector<bool> t = ticks();
    enabledCount = quint8(t.count(true));
    switch (channelTickVerdict(t, m_gen2)) {
    case ChannelTickVerdict::Accept:
        ui->warningStatusLabel->hide();
        ui->applyButton->setEnabled(true);
        break;
    case ChannelTickVerdict::NoneEnabled:
        ui->warningStatusLabel->setText(tr("WARNING: At least one frequency needs to be enabled!"));
        ui->warningStatusLabel->show();
        ui->applyButton->setEnabled(false);
        break;
    case ChannelTickVerdict::TooManyDisabled:
        ui->warningStatusLabel->setText(tr("WARNING: At most 14 frequencies can be disabled!"));
        ui->warningStatusLabel->show();
        ui->applyButton->setEnabled(false);
        break;
    }
}
