/*
 * Collects a preset's name and LUT files, leaving them in the two fields and in lutFiles for the
 * caller to read. Browsing starts in the stored folder, remembers the new one and suggests a
 * preset name from the first file. Choosing several files accepts the dialog without a further
 * click.
 */
#include "presetseditdialog.h"
#include "ui_presetseditdialog.h"

#include "lutformats.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>

void savePresetFileLocation(const QString& folder)
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
    settings.beginGroup(QStringLiteral("Settings"));
    settings.setValue(QStringLiteral("PresetFileLocation"), folder);
    settings.endGroup();
}

void loadPresetFileLocation(QString& folder)
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
    settings.beginGroup(QStringLiteral("Settings"));
    if (settings.contains(QStringLiteral("PresetFileLocation")))
        folder = settings.value(QStringLiteral("PresetFileLocation")).toString();
    settings.endGroup();
}

PresetsEditDialog::PresetsEditDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::PresetsEditDialog>())
{
    ui->setupUi(this);
}

PresetsEditDialog::~PresetsEditDialog() = default;

QString PresetsEditDialog::lutFileName() const
{
    return ui->LUTFilenameLineEdit->text();
}

QString PresetsEditDialog::presetName() const
{
    return ui->PresetNameLineEdit->text();
}

void PresetsEditDialog::setLutFileName(const QString& name)
{
    ui->LUTFilenameLineEdit->setText(name);
}

void PresetsEditDialog::setPresetName(const QString& name)
{
    ui->PresetNameLineEdit->setText(name);
}

void PresetsEditDialog::clearFields()
{
    // Set, not edited: the next browse may name the preset again.
    ui->LUTFilenameLineEdit->setText(QString());
    ui->PresetNameLineEdit->setText(QString());
}

void PresetsEditDialog::on_applyButton_clicked()
{
    accept();
}

void PresetsEditDialog::on_cancelButton_clicked()
{
    reject();
}

void PresetsEditDialog::on_lutBrowsePushBtn_clicked()
{
    QString folder;
    loadPresetFileLocation(folder);
    const QStringList chosen = QFileDialog::getOpenFileNames(
        this, tr("Select one or more files to open"), folder,
        lutFileDialogFilter());
    // A cancelled browse returns an empty list. The steps below then run on the earlier files,
    // which puts their first path back into the field.
    if (!chosen.isEmpty())
        lutFiles = chosen;
    if (lutFiles.isEmpty())
        return;

    const QString first = lutFiles.first();
    savePresetFileLocation(QFileInfo(first).absolutePath());
    ui->LUTFilenameLineEdit->setText(first);
    // Typing sets the modified flag and setText clears it, so a typed name is kept while a
    // suggested one gives way to the next browse.
    if (!ui->PresetNameLineEdit->isModified()) {
        const QString fileName = first.mid(first.lastIndexOf(QLatin1Char('/')) + 1);
        // The cut is at the first dot: "day.v2.cube" gives "day". Without a dot indexOf returns
        // -1, and left(-1) keeps the whole name.
        ui->PresetNameLineEdit->setText(fileName.left(fileName.indexOf(QLatin1Char('.'))));
    }
    if (lutFiles.size() > 1)
        accept();
}
