/*
 * Translates between region codes and two lists, country and indoor/outdoor. Country entries 0, 1
 * and 2 stand for code 4, code 3 and Japan, where the second list chooses between codes 2 and 7.
 * The second list is shown only for Japan, and the group box is resized to match whenever a code
 * is set, read or the country changes.
 */
#include "configuration.h"
#include "ui_configuration.h"

Configuration::Configuration(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::Configuration>())
{
    ui->setupUi(this);
}

Configuration::~Configuration() = default;

void Configuration::setRegion(RegionCode code)
{
    switch (code) {
    case 4:
        ui->countryComboBox->setCurrentIndex(0);
        ui->indoorComboBox->setCurrentIndex(0);
        ui->indoorComboBox->hide();
        break;
    case 3:
        ui->countryComboBox->setCurrentIndex(1);
        ui->indoorComboBox->setCurrentIndex(0);
        ui->indoorComboBox->hide();
        break;
    case 2:
        ui->countryComboBox->setCurrentIndex(2);
        ui->indoorComboBox->setCurrentIndex(0);
        ui->indoorComboBox->show();
        break;
    case 7:
        ui->countryComboBox->setCurrentIndex(2);
        ui->indoorComboBox->setCurrentIndex(1);
        ui->indoorComboBox->show();
        break;
    default:
        // Not one of ours: the lists keep the last choice.
        break;
    }
    resizeAreaGroupBox(code);
}

int Configuration::region()
{
    // Stays -1 when no country is selected.
    int result = -1;
    switch (ui->countryComboBox->currentIndex()) {
    case 0:
        ui->indoorComboBox->hide();
        result = 4;
        break;
    case 1:
        ui->indoorComboBox->hide();
        result = 3;
        break;
    case 2:
        ui->indoorComboBox->show();
        // With Japan selected, the first entry gives 2 and anything else gives 7.
        result = ui->indoorComboBox->currentIndex() == 0 ? 2 : 7;
        break;
    default:
        break;
    }
    // Reading the region also refreshes the layout, so this is not a plain getter.
    resizeAreaGroupBox(result);
    return result;
}

void Configuration::resizeAreaGroupBox(int code)
{
    // Only the Japan codes need room for the indoor/outdoor list.
    const QRect box = ui->AreaGroupBox->geometry();
    const int height = (code == 2 || code == 7) ? 91 : 61;
    ui->AreaGroupBox->setGeometry(box.x(), box.y(), box.width(), height);
}

void Configuration::on_warningLabel_linkActivated(QString link)
{
    Q_UNUSED(link);
    emit openAboutDialog();
}

void Configuration::on_applyButton_clicked()
{
    accept();
}

void Configuration::on_closeButton_clicked()
{
    reject();
}

void Configuration::on_countryComboBox_currentIndexChanged(int index)
{
    ui->indoorComboBox->hide();
    if (index == 2)
        ui->indoorComboBox->show();
    // This passes a list index, not a region code. It works because Japan's index 2 equals one of
    // its codes, giving height 91, while indices 0 and 1 give 61. Reordering the countries would
    // break that.
    resizeAreaGroupBox(index);
}
