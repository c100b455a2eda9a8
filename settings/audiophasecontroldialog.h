#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class AudioPhaseControlDialog;
}

// Choice of the unit's audio phase detection mode; the list index is the mode.
class AudioPhaseControlDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AudioPhaseControlDialog(QWidget* parent = nullptr);
    ~AudioPhaseControlDialog() override;

    void setAudioPhaseMode(quint8 mode);
    int audioPhaseMode() const;

private slots:
    void on_applyButton_clicked();
    void on_closeButton_clicked();

private:
    std::unique_ptr<Ui::AudioPhaseControlDialog> ui;
};
