/*
 * Declares the region dialog: setRegion shows a code in the lists, and region() turns the
 * selection back into one.
 */
#pragma once

#include "regioncode.h"

#include <QDialog>

#include <memory>

namespace Ui {
class Configuration;
}

// Region choice of second-generation units: a country and, for Japan,
// indoor or outdoor.
class Configuration : public QDialog
{
    Q_OBJECT

public:
    explicit Configuration(QWidget* parent = nullptr);
    ~Configuration() override;

    void setRegion(RegionCode code);
    // Returns 2, 3, 4 or 7, or -1 without a country; also shows or hides the indoor list and
    // resizes the box.
    int region();
    void resizeAreaGroupBox(int code);

signals:
    void openAboutDialog();

private slots:
    void on_warningLabel_linkActivated(QString link);
    void on_applyButton_clicked();
    void on_closeButton_clicked();
    void on_countryComboBox_currentIndexChanged(int index);

private:
    std::unique_ptr<Ui::Configuration> ui;
};
