#pragma once

#include <QDialog>
#include <QLocale>
#include <memory>

namespace Ui {
class addedit;
}

namespace torvalen::service {
class AgentParts;
}

namespace torvalen::ui {

// The resource edit dialog: adds one resource to the table or changes one, and tests a path's
// free space. Its mode is its caption: "Add new UNC" adds, "Edit" changes entry `index`.
// Every closing (OK, CANCEL, Esc, the close button) refreshes the setup window's grid and
// saves the configuration. Layout: the form addedit.ui.
class addedit : public QDialog {
    Q_OBJECT
public:
    explicit addedit(service::AgentParts& parts, QWidget* parent = nullptr);
    ~addedit() override;

    Ui::addedit& form() { return *ui_; }

    // Fills the dialog for `caption` and table entry `index` (0 while adding) and shows it
    // modally; returns when it has closed. An index beyond the table closes it unshown.
    // Editing changes the entry that stood at `index` when the dialog opened, wherever it
    // stands when OK is pressed (the network browser may add entries meanwhile, and the grid's
    // refresh sorts them in).
    void Init(const QString& caption, int index);
    // Init without showing: fills the fields and returns true, or runs the closing steps and
    // returns false for an index beyond the table.
    bool prepare(const QString& caption, int index);

    // The alert level the dialog stores: the number the alert box begins with (0 when none),
    // nearest whole number with halves to even. A number beyond 32 bits keeps the value the
    // box showed before, and the box shows it again.
    qint32 alertNumber();

    // The Test button's text for a measurement (core::FreeSpaceProbe::testResultText).
    static QString testResultText(qint32 freeMB, const QLocale& locale = QLocale());

    void cmdOK_Click();
    void cmdTest_Click();
    void btnCancel_Click();

    // True while the Test button's measurement runs.
    bool isTesting() const { return testing_; }

    void done(int result) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void closingSteps();

    service::AgentParts& parts_;
    std::unique_ptr<Ui::addedit> ui_;
    quint64 entryId_ = 0;    // the entry being edited (ResourceTable::idAt); 0 while adding
    QString entryUnc_;       // its path when the dialog opened
    qint32 alertShown_ = 0;  // the last alert level that fitted
    bool closed_ = false;
    bool testing_ = false;
};

}  // namespace torvalen::ui
