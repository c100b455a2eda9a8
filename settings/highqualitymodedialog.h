#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class highqualitymodedialog;
}

// Off or on quality for units whose radio takes no API ids.
class highqualitymodedialog : public QDialog
{
    Q_OBJECT

public:
    explicit highqualitymodedialog(QWidget* parent = nullptr);
    ~highqualitymodedialog() override;

    void setHighQualityMode(quint8 mode);
    int highQualityMode() const;

private slots:
    void on_applyButton_clicked();
    void on_closeButton_clicked();

private:
    std::unique_ptr<Ui::highqualitymodedialog> ui;
};
