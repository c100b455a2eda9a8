#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class apihighqualitymodedialog;
}

// The three quality levels of units whose radio takes API ids.
class apihighqualitymodedialog : public QDialog
{
    Q_OBJECT

public:
    explicit apihighqualitymodedialog(QWidget* parent = nullptr);
    ~apihighqualitymodedialog() override;

    void setQualityMode(quint8 mode);
    int qualityMode() const;

private slots:
    void on_applyButton_clicked();
    void on_closeButton_clicked();

private:
    std::unique_ptr<Ui::apihighqualitymodedialog> ui;
};
