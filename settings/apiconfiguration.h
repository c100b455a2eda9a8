/*
 * Declares a dialog that is given a region code and returns the user's choice as an int.
 */
#pragma once

#include "regioncode.h"

#include <QDialog>

#include <memory>

namespace Ui {
class apiconfiguration;
}

// Region choice of units whose radio takes API-id commands.
class apiconfiguration : public QDialog
{
    Q_OBJECT

public:
    explicit apiconfiguration(QWidget* parent = nullptr);
    // Defined in the .cpp, where the Ui class is complete, as unique_ptr needs to delete it.
    ~apiconfiguration() override;

    void setRegion(RegionCode code);
    int region() const;

signals:
    void openAboutDialog();

private slots:
    void on_warningLabel_linkActivated(QString link);
    void on_applyButton_clicked();
    void on_closeButton_clicked();

private:
    std::unique_ptr<Ui::apiconfiguration> ui;
};
