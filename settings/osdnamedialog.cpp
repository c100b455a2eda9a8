/*
 * Moves a name between a line edit and a fixed byte field, as UTF-8 both ways. Reading stops at a
 * zero or after 30 bytes; writing fills exactly 10 bytes, so the caller's buffer must hold that
 * many.
 */
#include "osdnamedialog.h"
#include "ui_osdnamedialog.h"

#include <cstring>

osdnamedialog::osdnamedialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::osdnamedialog>())
{
    ui->setupUi(this);
}

osdnamedialog::~osdnamedialog() = default;

namespace {
constexpr int kNameBufferBytes = 30;
constexpr int kNameFieldBytes = 10;
constexpr int kNameTextBytes = kNameFieldBytes - 1;  // the field always ends in a zero

bool isContinuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
} // namespace

void osdnamedialog::setOsdName(const char* name)
{
    int length = 0;
    if (name) {
        while (length < kNameBufferBytes && name[length] != '\0')
            ++length;
    }
    ui->TxOsdNameLineEdit->setText(QString::fromUtf8(name, length));
}

void osdnamedialog::osdName(char* name) const
{
    const QByteArray text = ui->TxOsdNameLineEdit->text().toUtf8();
    // Eight ASCII letters and "é" make 10 bytes, cut to 9. Byte 9 is then the second half of "é",
    // so the loop steps back to 8 and the whole character is dropped.
    int length = qMin(text.size(), kNameTextBytes);
    // Never leave half a character behind for the unit to show.
    while (length > 0 && length < text.size() && isContinuationByte(text.at(length)))
        --length;
    std::memcpy(name, text.constData(), size_t(length));
    std::memset(name + length, 0, size_t(kNameFieldBytes - length));
}

void osdnamedialog::setNameMaxLength(int length)
{
    ui->TxOsdNameLineEdit->setMaxLength(length);
}

void osdnamedialog::on_applyButton_clicked()
{
    accept();
}

void osdnamedialog::on_closeButton_clicked()
{
    reject();
}
