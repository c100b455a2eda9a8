#include "serialrevhelpdialog.h"
#include "ui_serialrevhelpdialog.h"

#include <QtGlobal>

// The pictures live in a static library, whose resource object the linker
// drops unless something refers to it.
static void initSettingsImages()
{
    static const bool done = [] {
        Q_INIT_RESOURCE(settingsimages);
        return true;
    }();
    Q_UNUSED(done);
}

serialRevHelpDialog::serialRevHelpDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::serialRevHelpDialog>())
{
    initSettingsImages();
    ui->setupUi(this);
}

serialRevHelpDialog::~serialRevHelpDialog() = default;

void serialRevHelpDialog::on_applyButton_clicked()
{
    close();
}
