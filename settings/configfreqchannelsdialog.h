/*
 * Declares the channel dialog and the state its loads share. For a third-generation unit, call
 * setChannelState and then loadGen3Channels; for a second-generation one, loadGen2Channels alone.
 * Fetch the result with the getter of the same generation, since both encode the rows of the last
 * load.
 */
#pragma once

#include "channeltables.h"

#include <QDialog>
#include <QList>

#include <memory>

class QCheckBox;
class QTableWidgetItem;

namespace Ui {
class ConfigFreqChannelsDialog;
}

// Shows a region's channels as tick boxes and turns the unticked rows into
// the unit's exclusion list.
class ConfigFreqChannelsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ConfigFreqChannelsDialog(QWidget* parent = nullptr);
    ~ConfigFreqChannelsDialog() override;

    void loadGen2Channels(const quint8 list[kChannelListBytes], int region);
    void setChannelState(const quint8 list[kChannelListBytes], int byteCount, int region,
                         quint8 bandwidth, bool offer20MHz);
    void loadGen3Channels();
    bool is20MHz() const;
    void excludedChannelsGen2(quint8 list[kChannelListBytes]) const;
    // byteCount receives the used length, 0 to 52, always a multiple of 2 at 20 MHz and of 4 at 40
    // MHz.
    void excludedChannelsGen3(quint8 list[kChannelListBytes], quint8* byteCount,
                              bool use20MHzFlag) const;

private slots:
    void on_applyButton_clicked();
    void on_closeButton_clicked();
    void on_selectButton_clicked();
    void on_Band40MHzRadioButton_clicked();
    void on_Band20MHzRadioButton_clicked();
    void checkBoxStateChanged(int state);

private:
    void clearRows();
    void addItemCell(int row, int column, const QString& text);
    void addCheckBoxCell(int row, int column, bool checked);
    QVector<bool> ticks() const;

    std::unique_ptr<Ui::ConfigFreqChannelsDialog> ui;
    int gen2Region = 0;
    int gen3Region = 0;
    // 1 for 20 MHz rows, 0 for 40 MHz pairs; it decides both how rows are shown and how they are
    // encoded.
    int use20MHz = 0;
    quint8 deviceChannels[kChannelListBytes] = {};
    qint8 deviceChannelBytes = 0;
    quint8 enabledCount = 0;
    QList<QTableWidgetItem*> frequencyItems;
    // In row order and owned by the table's cells; emptied by clearRows.
    QList<QCheckBox*> enabledBoxes;

    // The rows of the last load, with the unit's exclusions marked.
    ChannelTable m_table;
    bool m_gen2 = true;
};
