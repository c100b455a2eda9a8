#pragma once

#include <QDialog>
#include <QUrl>
#include <QtGlobal>

#include <memory>
#include <optional>

class QComboBox;
class serialRevHelpDialog;
struct PyloModelInfo;

namespace Ui {
class SelectPyloModelDialog;
}

// FirstGenModelCode: 0..13 name one first-generation unit; 14 and every
// other value mean none.
constexpr int FirstGenCodeCount = 15;
constexpr int FirstGenCodeNone = 14;

// Which revision list of SelectPyloModelDialog belongs to a model/interface pair.
enum class FirstGenRevisionList { None, ProSdiTx, ProSdiRx, Pro2kTx };

// The lists' indexes that stand for one code.
struct FirstGenSelection {
    int model = -1;     // origPyloComboBox
    int iface = 0;      // origPyloRxTxComboBox
    FirstGenRevisionList revisionList = FirstGenRevisionList::None;
    int revision = -1;  // index in revisionList; -1 when there is none
};

// The unit that a code names.
struct FirstGenUnit {
    qint32 model = 0;
    qint32 revision = 0;
};

// std::nullopt for code 14 and every value outside 0..13.
std::optional<FirstGenUnit> firstGenUnit(int code);

// The record the window gives the worker as known: serial = model * 100000;
// for no unit the cleared record {-1, -100000, 0}.
PyloModelInfo firstGenModelInfo(int code);

// The maker's download page for the older first-generation utility; the host
// is the setting "WebHost" (group "Settings").
QUrl firstGenDownloadsPageUrl();

class SelectPyloModelDialog : public QDialog
{
    Q_OBJECT

public:
    explicit SelectPyloModelDialog(QWidget* parent = nullptr);
    ~SelectPyloModelDialog() override;

    int modelCode() const;
    void setModelCode(int code);

    // `revision` is the index of the revision list that revisionListFor(model,
    // iface) names; it is ignored where there is none.
    static int codeForSelection(int model, int iface, int revision);
    static FirstGenSelection selectionForCode(int code);
    static FirstGenRevisionList revisionListFor(int model, int iface);

private slots:
    void on_applyButton_clicked();
    void on_closeButton_clicked();
    void on_origPyloComboBox_activated(int index);
    void on_origPyloRxTxComboBox_activated(int index);
    void on_origPyloProSDITxRevComboBox_activated(int index);
    void on_origPyloProSDIRxRevComboBox_activated(int index);
    void on_origPyloPro2KTxRevComboBox_activated(int index);
    void on_helpButton_clicked();
    void on_warningNotUpgradeableLabel_linkActivated(const QString& link);

private:
    QComboBox* revisionCombo(FirstGenRevisionList list) const;
    void ensureHdmiEntries();
    void runModelChoice(int model);
    void applyRevisionRule(int revision);

    std::unique_ptr<Ui::SelectPyloModelDialog> ui;
    serialRevHelpDialog* m_help;
};
