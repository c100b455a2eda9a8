#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class OriginalPyloModelSelectDialog;
}

// For a unit that reports model code 720: the plain Pylo (0) or the Pylo PRO (1).
class OriginalPyloModelSelectDialog : public QDialog
{
    Q_OBJECT

public:
    explicit OriginalPyloModelSelectDialog(QWidget* parent = nullptr);
    ~OriginalPyloModelSelectDialog() override;

    // -1, and any index outside the list, clears the selection.
    void setModel(int index);
    int model() const;

private slots:
    void on_applyButton_clicked();

private:
    std::unique_ptr<Ui::OriginalPyloModelSelectDialog> ui;
};
