#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <memory>

namespace Ui {
class PresetsEditDialog;
}

// Chooses the LUT files and the name of a preset; the window reads the files.
class PresetsEditDialog : public QDialog
{
    Q_OBJECT

public:
    explicit PresetsEditDialog(QWidget* parent = nullptr);
    ~PresetsEditDialog() override;

    QString lutFileName() const;
    QString presetName() const;
    void setLutFileName(const QString& name);
    // Also clears the name field's modified flag, so the next browse may name it.
    void setPresetName(const QString& name);
    void clearFields();

    // The files of the last browse that returned any; kept until another does.
    QStringList lutFiles;

private slots:
    void on_applyButton_clicked();
    void on_cancelButton_clicked();
    void on_lutBrowsePushBtn_clicked();

private:
    std::unique_ptr<Ui::PresetsEditDialog> ui;
};

// The folder of the last LUT file chosen here (organisation "Vantrel", application
// "PyloManager", group "Settings"); apart from the window's own package folder.
void savePresetFileLocation(const QString& folder);
// Sets `folder` only when one was stored.
void loadPresetFileLocation(QString& folder);
