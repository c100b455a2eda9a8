#pragma once

#include "regioncode.h"

#include <QDialog>

#include <memory>

namespace Ui {
class ostraconfiguration;
}

// Region choice of the newest units; the receiver takes the region from the transmitter.
class ostraconfiguration : public QDialog
{
    Q_OBJECT

public:
    explicit ostraconfiguration(QWidget* parent = nullptr);
    ~ostraconfiguration() override;

    void setRegion(RegionCode code);
    int region() const;

signals:
    void openAboutDialog();

private slots:
    void on_warningLabel_linkActivated(QString link);
    void on_applyButton_clicked();
    void on_closeButton_clicked();

private:
    std::unique_ptr<Ui::ostraconfiguration> ui;
};
