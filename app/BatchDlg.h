// File > Batch...: many pictures filtered into a folder by the batch tool's own run, off the interface thread.
#pragma once

#include "Settings.h"
#include "state/Mask.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <QElapsedTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class QCheckBox;
class QComboBox;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace sorvane {

// What the dialog asks for, apart from the filter's values.
struct BatchChoice {
    QStringList inputs; // pictures and folders
    QString outputDir;
    QString suffix = QStringLiteral("_diffused");
    QString format; // extension to write; empty: each input's own
    std::int32_t jpegQuality = 95;
    MaskRule mask;
    QString maskFile; // a grey picture of each input's size; empty: none
    bool overwrite = false;
    std::int32_t jobs = 1;
};

// The batch tool's arguments, without the program's name, that run `choice`
// with `values`: every value written out, so that the line does the same on
// a machine without this user's presets or settings.
std::vector<std::string> BatchArguments(const BatchChoice& choice, const FilterSettings& values);
// `program` and the arguments as one shell line, each word quoted where the
// shell would otherwise split or expand it.
QString ShellCommandLine(const QString& program, const std::vector<std::string>& arguments);

// The values a preset gives: the tool's defaults, then what the preset names
// (as `sorvane-batch --preset` does). False with the message when the
// preset cannot be found or read.
bool PresetValues(const std::string& name, FilterSettings& values, MaskRule& mask, QString& error);

class CBatchDlg : public QDialog {
public:
    // `currentSettings` gives the window's values when the run starts (and
    // for the command line) if no preset is chosen.
    CBatchDlg(QWidget* parent, std::function<FilterSettings()> currentSettings, std::int32_t jpegQuality);
    // Cancels a run still going and waits for the pictures being filtered.
    ~CBatchDlg() override;

    // Adds pictures or folders to the list, once each.
    void AddInputs(const QStringList& paths);
    // The dialog's fields, with the values they stand for resolved (the
    // chosen preset read). False with the message when a field is wrong.
    bool Gather(BatchChoice& choice, FilterSettings& values, QString& error) const;
    // The shell line of the tool that does what Start would.
    QString CommandLine() const;
    // The presets listed anew (the window may have saved or deleted some),
    // the one chosen kept where it is still there.
    void RefreshPresets();

    // Starts the run; false with the reason in the status line when the
    // fields are not complete. Cancel stops starting pictures.
    bool Start();
    void Cancel();
    bool IsRunning() const { return m_worker.joinable() && !m_finished; }
    // The tool's status of the last run (-1 before any).
    int exitStatus() const { return m_exitStatus; }

    // For the tests.
    QListWidget* inputList() const { return m_inputs; }
    QLineEdit* outputDirEdit() const { return m_outputDir; }
    QLineEdit* suffixEdit() const { return m_suffix; }
    QComboBox* formatCombo() const { return m_format; }
    QSpinBox* qualitySpin() const { return m_quality; }
    QComboBox* settingsCombo() const { return m_settings; }
    QComboBox* maskCombo() const { return m_maskKind; }
    QLineEdit* maskRangeEdit() const { return m_maskRange; }
    QLineEdit* maskFileEdit() const { return m_maskFile; }
    QCheckBox* overwriteCheck() const { return m_overwrite; }
    QSpinBox* jobsSpin() const { return m_jobs; }
    QLineEdit* commandLineEdit() const { return m_commandLine; }
    QPushButton* startButton() const { return m_start; }
    QPushButton* cancelButton() const { return m_cancelButton; }
    QProgressBar* progressBar() const { return m_progress; }
    QLabel* statusLabel() const { return m_status; }
    // The failures, each with its reason, then the tool's summary line.
    QPlainTextEdit* reportText() const { return m_report; }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    void changeEvent(QEvent* event) override;

private:
    void UpdateCommandLine();
    void SetRunning(bool running);
    void OnPictureStarted(const QString& input);
    void OnPictureFinished(std::size_t done, std::size_t total, const QString& input, const QString& failure);
    void OnRunEnded(int status, const QString& report);
    void ShowProgress();
    void JoinWorker();

    std::function<FilterSettings()> m_currentSettings;
    QListWidget* m_inputs;
    QLineEdit* m_outputDir;
    QLineEdit* m_suffix;
    QComboBox* m_format;
    QSpinBox* m_quality;
    QComboBox* m_settings;
    QComboBox* m_maskKind;
    QLineEdit* m_maskRange;
    QLineEdit* m_maskFile;
    QCheckBox* m_overwrite;
    QSpinBox* m_jobs;
    QLineEdit* m_commandLine = nullptr;
    QPushButton* m_start;
    QPushButton* m_cancelButton;
    QProgressBar* m_progress;
    QLabel* m_status = nullptr;
    QPlainTextEdit* m_report;
    QWidget* m_options;

    std::thread m_worker;
    std::atomic<bool> m_cancel{false};
    bool m_finished = true;
    bool m_closeWhenDone = false; // closed during a run: cancelled, closes at its end
    int m_exitStatus = -1;
    QElapsedTimer m_clock;
    QString m_current;
    std::size_t m_done = 0, m_total = 0;
};

} // namespace sorvane
