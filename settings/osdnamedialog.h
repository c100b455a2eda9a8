#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class osdnamedialog;
}

// Edits the display name a unit shows in its on-screen display.
class osdnamedialog : public QDialog
{
    Q_OBJECT

public:
    explicit osdnamedialog(QWidget* parent = nullptr);
    ~osdnamedialog() override;

    // name: at most 30 bytes of UTF-8, zero-terminated or not; null gives "".
    void setOsdName(const char* name);
    // Writes the 10-byte name field at the start of name.
    void osdName(char* name) const;
    void setNameMaxLength(int length);

private slots:
    void on_applyButton_clicked();
    void on_closeButton_clicked();

private:
    std::unique_ptr<Ui::osdnamedialog> ui;
};
