#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class analyticsacceptDialog;
}

// Asks for consent to send usage events and holds the answer while the program runs.
class analyticsacceptDialog : public QDialog
{
    Q_OBJECT

public:
    explicit analyticsacceptDialog(QWidget* parent = nullptr);
    ~analyticsacceptDialog() override;

    // Usage events are sent only while this is set.
    bool enabled = false;

protected:
    // The box shows the choice in force (the stored one, or none yet), never a consent
    // the user has not given.
    void showEvent(QShowEvent* event) override;

private slots:
    void on_analyticsapplyButton_clicked();
    void on_pairingWarningLabel_2_linkActivated(QString link);

private:
    std::unique_ptr<Ui::analyticsacceptDialog> ui;
};

// The stored choice: "EnableAnalytics" in group "Settings" of organisation
// "Vantrel", application "PyloManager".
void saveEnableAnalytics(bool enabled);
// Sets `enabled` and returns true only when a choice was stored.
bool loadEnableAnalytics(bool& enabled);
