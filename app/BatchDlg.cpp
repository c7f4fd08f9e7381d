// File > Batch...: the dialog and its run on a thread of its own (the command line it stands for: BatchCommand.cpp).

#include "BatchDlg.h"
#include "LocalNames.h"

#include "io/PictureFile.h"
#include "state/ArgumentChecks.h"
#include "state/Preset.h"
#include "tools/BatchOptions.h"
#include "tools/MultiBatch.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdlib>
#include <new>
#include <sstream>

namespace sorvane {

namespace {

// Rounds to the nearest second, then carries: 59.6 becomes 60 and reads 1:00, while 3725 reads
// 1:02:05. Minutes are padded with a zero only when hours stand in front of them.
QString Clock(double seconds)
{
    const long s = long(seconds + 0.5);
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// A form's label for a row that is a layout: its mnemonic goes to `buddy`.
QLabel* Labelled(const QString& text, QWidget* buddy)
{
    // QFormLayout sets a buddy by itself for a widget field but not for a layout, so without this
    // the mnemonic would have no field to go to.
    auto* label = new QLabel(text, buddy->parentWidget());
    label->setBuddy(buddy);
    return label;
}

} // namespace

CBatchDlg::CBatchDlg(QWidget* parent, std::function<FilterSettings()> currentSettings, std::int32_t jpegQuality)
    : QDialog(parent), m_currentSettings(std::move(currentSettings))
{
    setWindowTitle(QStringLiteral("Batch"));
    setAcceptDrops(true);
    // Modeless: the window stays usable while the pictures are filtered.
    setModal(false);

    // Holds the fields that describe a run, so SetRunning can lock them with one call. The command
    // line, report and buttons are children of the dialog itself and stay outside that lock.
    m_options = new QWidget(this);
    auto* form = new QFormLayout(m_options);
    form->setContentsMargins(0, 0, 0, 0);

    m_inputs = new QListWidget(m_options);
    m_inputs->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_inputs->setToolTip(QStringLiteral("Pictures and folders of pictures; drop them here"));
    auto* addFiles = new QPushButton(QStringLiteral("Add &Pictures..."), m_options);
    auto* addFolder = new QPushButton(QStringLiteral("Add F&older..."), m_options);
    auto* remove = new QPushButton(QStringLiteral("&Remove"), m_options);
    auto* inputButtons = new QVBoxLayout;
    inputButtons->addWidget(addFiles);
    inputButtons->addWidget(addFolder);
    inputButtons->addWidget(remove);
    inputButtons->addStretch();
    auto* inputRow = new QHBoxLayout;
    inputRow->addWidget(m_inputs, 1);
    inputRow->addLayout(inputButtons);
    form->addRow(Labelled(QStringLiteral("&Inputs:"), m_inputs), inputRow);
    // A cancelled file dialog gives an empty list, which AddInputs takes without adding anything.
    connect(addFiles, &QPushButton::clicked, this,
            [this] { AddInputs(QFileDialog::getOpenFileNames(this, QStringLiteral("Add Pictures"))); });
    connect(addFolder, &QPushButton::clicked, this, [this] {
        const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Add Folder"));
        if (!folder.isEmpty())
            AddInputs({folder});
    });
    connect(remove, &QPushButton::clicked, this, [this] {
        // Deleting a QListWidgetItem also takes it out of its list. The list sends no signal
        // connected here, so the command line is rebuilt by hand.
        qDeleteAll(m_inputs->selectedItems());
        UpdateCommandLine();
    });

    m_outputDir = new QLineEdit(m_options);
    auto* browse = new QPushButton(QStringLiteral("&Browse..."), m_options);
    auto* outputRow = new QHBoxLayout;
    outputRow->addWidget(m_outputDir, 1);
    outputRow->addWidget(browse);
    form->addRow(Labelled(QStringLiteral("Output &folder:"), m_outputDir), outputRow);
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString folder =
            QFileDialog::getExistingDirectory(this, QStringLiteral("Output Folder"), m_outputDir->text());
        if (!folder.isEmpty())
            m_outputDir->setText(folder);
    });

    m_suffix = new QLineEdit(QStringLiteral("_diffused"), m_options);
    form->addRow(QStringLiteral("&Suffix:"), m_suffix);

    m_format = new QComboBox(m_options);
    // The item's data, not its text, is what Gather reads; the empty data here becomes an empty
    // BatchChoice::format.
    m_format->addItem(QStringLiteral("Same as each input"), QString());
    for (const std::string& ext : WritableExtensions())
        m_format->addItem(QString::fromStdString(ext), QString::fromStdString(ext));
    form->addRow(QStringLiteral("For&mat:"), m_format);

    m_quality = new QSpinBox(m_options);
    // The range goes before the value: a spin box starts with a maximum of 99 and would clamp a
    // quality of 100.
    m_quality->setRange(1, 100);
    m_quality->setValue(jpegQuality);
    form->addRow(QStringLiteral("&JPEG quality:"), m_quality);

    m_settings = new QComboBox(m_options);
    // Fills the combo while m_commandLine and m_status are still null. RefreshPresets tests for
    // that and stops after the filling, so those two members need their null initialisers.
    RefreshPresets();
    form->addRow(QStringLiteral("S&ettings:"), m_settings);

    m_maskKind = new QComboBox(m_options);
    // The order of these items must match the values of MaskKind: Gather casts the index to the
    // enum, and choosing a preset casts the enum back to an index.
    m_maskKind->addItem(QStringLiteral("None"));
    m_maskKind->addItem(QStringLiteral("By luminance"));
    m_maskKind->addItem(QStringLiteral("By saturation"));
    m_maskRange = new QLineEdit(QStringLiteral("0:1"), m_options);
    m_maskRange->setToolTip(QStringLiteral("LOW:HIGH[:SOFT], each 0 to 1"));
    auto* maskRow = new QHBoxLayout;
    maskRow->addWidget(m_maskKind);
    maskRow->addWidget(m_maskRange, 1);
    form->addRow(Labelled(QStringLiteral("Mas&k:"), m_maskKind), maskRow);
    // A mask picture multiplies with the rule, as the tool's --mask does.
    m_maskFile = new QLineEdit(m_options);
    m_maskFile->setPlaceholderText(QStringLiteral("none"));
    m_maskFile->setToolTip(QStringLiteral("A grey 8- or 16-bit PNG or TIFF of each picture's size: the result where "
                                          "it is white, the picture as loaded where it is black"));
    auto* browseMask = new QPushButton(QStringLiteral("Bro&wse..."), m_options);
    auto* maskFileRow = new QHBoxLayout;
    maskFileRow->addWidget(m_maskFile, 1);
    maskFileRow->addWidget(browseMask);
    form->addRow(Labelled(QStringLiteral("Mask pict&ure:"), m_maskFile), maskFileRow);
    connect(browseMask, &QPushButton::clicked, this, [this] {
        const QString file =
            QFileDialog::getOpenFileName(this, QStringLiteral("Mask Picture"), m_maskFile->text(),
                                         QStringLiteral("Grey pictures (*.png *.tif *.tiff);;All files (*)"));
        if (!file.isEmpty())
            m_maskFile->setText(file);
    });
    // A preset brings its own mask rule, which the fields then show.
    connect(m_settings, &QComboBox::currentIndexChanged, this, [this](int) {
        // Empty data is the "Current settings" item, which brings no mask rule; the mask fields
        // then keep what they show.
        const QString file = m_settings->currentData().toString();
        if (file.isEmpty())
            return;
        // Needed for the call but not used afterwards: only the mask rule is taken here, and
        // Gather reads the preset's filter values again when it needs them.
        FilterSettings values;
        MaskRule rule;
        QString error;
        if (!PresetValues(LocalName(file), values, rule, error)) {
            m_status->setText(error);
            return;
        }
        m_maskKind->setCurrentIndex(int(rule.kind));
        // Without a rule there is no range to show, so the text already in the field is left for a
        // later choice of a mask kind.
        if (rule.kind != MaskKind::None)
            m_maskRange->setText(QString::fromStdString(MaskRangeText(rule.range)));
    });

    m_overwrite = new QCheckBox(QStringLiteral("Replace e&xisting outputs (else skip them)"), m_options);
    form->addRow(QString(), m_overwrite);

    m_jobs = new QSpinBox(m_options);
    m_jobs->setRange(1, batch::kMaxJobs);
    form->addRow(QStringLiteral("Pictures at o&nce:"), m_jobs);

    m_commandLine = new QLineEdit(this);
    m_commandLine->setReadOnly(true);
    auto* copy = new QPushButton(QStringLiteral("&Copy"), this);
    copy->setToolTip(QStringLiteral("Copy the command line to the clipboard"));
    auto* commandRow = new QHBoxLayout;
    commandRow->addWidget(m_commandLine, 1);
    commandRow->addWidget(copy);
    connect(copy, &QPushButton::clicked, this, [this] {
        // The window's current settings can change without any signal to this dialog, so the line
        // is rebuilt just before it is copied.
        UpdateCommandLine();
        QApplication::clipboard()->setText(m_commandLine->text());
    });

    m_progress = new QProgressBar(this);
    // A range of 0 to 0 would turn the bar into Qt's busy indicator; 0 to 1 shows an empty bar
    // instead.
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_progress->setFormat(QStringLiteral("%v / %m"));
    m_status = new QLabel(this);
    m_status->setWordWrap(true);
    m_report = new QPlainTextEdit(this);
    m_report->setReadOnly(true);

    auto* buttons = new QDialogButtonBox(this);
    // ActionRole buttons neither accept nor reject the dialog, so it stays open through starting
    // and cancelling.
    m_start = buttons->addButton(QStringLiteral("S&tart"), QDialogButtonBox::ActionRole);
    m_cancelButton = buttons->addButton(QStringLiteral("C&ancel Run"), QDialogButtonBox::ActionRole);
    QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
    m_cancelButton->setEnabled(false);
    connect(m_start, &QPushButton::clicked, this, [this] { Start(); });
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { Cancel(); });
    // Goes through close() and so through closeEvent, which holds the dialog open while a run is
    // going.
    connect(close, &QPushButton::clicked, this, &QDialog::close);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_options);
    layout->addWidget(new QLabel(QStringLiteral("The same run from a shell (sorvane-batch):"), this));
    layout->addLayout(commandRow);
    layout->addWidget(m_progress);
    layout->addWidget(m_status);
    layout->addWidget(m_report, 1);
    layout->addWidget(buttons);

    // Connected after the widgets have been built and filled, so the filling does not rebuild the
    // line again and again; the single call at the end does it once. For m_settings the mask
    // handler above was connected earlier and so runs first, which means the line is built from
    // the preset's own mask rule.
    for (QLineEdit* edit : {m_outputDir, m_suffix, m_maskRange, m_maskFile})
        connect(edit, &QLineEdit::textChanged, this, [this] { UpdateCommandLine(); });
    for (QComboBox* combo : {m_format, m_settings, m_maskKind})
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { UpdateCommandLine(); });
    for (QSpinBox* spin : {m_quality, m_jobs})
        connect(spin, &QSpinBox::valueChanged, this, [this] { UpdateCommandLine(); });
    connect(m_overwrite, &QCheckBox::toggled, this, [this] { UpdateCommandLine(); });
    resize(640, 600);
    UpdateCommandLine();
}

CBatchDlg::~CBatchDlg()
{
    // The flag comes before the join, or the wait would last for the whole batch. The join itself
    // must happen here: destroying a std::thread that is still joinable ends the program, and the
    // worker uses members of this object.
    m_cancel = true;
    JoinWorker();
}

void CBatchDlg::JoinWorker()
{
    // A thread that has ended stays joinable until it is joined, and joining one that is not
    // joinable throws. The test lets Start, OnRunEnded and the destructor call this in any state.
    if (m_worker.joinable())
        m_worker.join();
}

void CBatchDlg::AddInputs(const QStringList& paths)
{
    for (const QString& path : paths) {
        // Paths are compared as text, so two spellings of the same folder count as two inputs.
        if (path.isEmpty() || !m_inputs->findItems(path, Qt::MatchExactly).isEmpty())
            continue;
        m_inputs->addItem(path);
    }
    UpdateCommandLine();
}

// The tests for missing inputs and a missing output folder come last, after the fields and filter
// values have been filled in. CommandLine ignores the result and can therefore show a useful line
// while the user is still choosing those two.
bool CBatchDlg::Gather(BatchChoice& choice, FilterSettings& values, QString& error) const
{
    choice = BatchChoice{};
    for (int i = 0; i < m_inputs->count(); ++i)
        choice.inputs.push_back(m_inputs->item(i)->text());
    choice.outputDir = m_outputDir->text();
    choice.suffix = m_suffix->text();
    choice.format = m_format->currentData().toString();
    choice.jpegQuality = m_quality->value();
    choice.overwrite = m_overwrite->isChecked();
    choice.jobs = m_jobs->value();
    choice.mask.kind = MaskKind(m_maskKind->currentIndex());
    // The range text is parsed only when a rule is chosen, so leftover text in the field cannot
    // stop a run without a mask.
    if (choice.mask.kind != MaskKind::None) {
        const std::string bad = ParseMaskRange(m_maskRange->text().toStdString(), choice.mask.range);
        if (!bad.empty()) {
            error = QStringLiteral("Mask: ") + QString::fromStdString(bad);
            return false;
        }
    }
    choice.maskFile = m_maskFile->text();
    // Checked here: the tool would refuse it for every picture in turn.
    if (!choice.maskFile.isEmpty() && !QFileInfo(choice.maskFile).isFile()) {
        error = QStringLiteral("Mask picture: %1: no such file").arg(choice.maskFile);
        return false;
    }
    const QString preset = m_settings->currentData().toString();
    if (preset.isEmpty()) {
        // Asked for at each call, so the values are those of this moment and not of the dialog's
        // opening. Without a callback the defaults serve.
        values = m_currentSettings ? m_currentSettings() : FilterSettings{};
    } else {
        // The preset's rule was copied into the mask fields when it was chosen, and the user may
        // have edited them since, so the fields win over the file.
        MaskRule ignored;
        if (!PresetValues(LocalName(preset), values, ignored, error))
            return false;
    }
    if (choice.inputs.isEmpty()) {
        error = QStringLiteral("Add the pictures or folders to filter.");
        return false;
    }
    if (choice.outputDir.isEmpty()) {
        error = QStringLiteral("Choose the output folder.");
        return false;
    }
    return true;
}

QString CBatchDlg::CommandLine() const
{
    BatchChoice choice;
    FilterSettings values;
    QString error;
    Gather(choice, values, error);
    return ShellCommandLine(QString::fromLatin1(batch::kToolName), BatchArguments(choice, values));
}

void CBatchDlg::UpdateCommandLine()
{
    m_commandLine->setText(CommandLine());
    // setText leaves the cursor at the end, which would scroll a long line to its tail; position 0
    // shows its beginning.
    m_commandLine->setCursorPosition(0);
}

void CBatchDlg::RefreshPresets()
{
    // Taken before the combo is cleared, because the choice is found again by its displayed name.
    const QString chosen = m_settings->count() > 0 ? m_settings->currentText() : QString();
    // Item 0 is "Current settings", so an index above 0 is a preset. An empty combo has index -1
    // and counts as none.
    const bool wasPreset = m_settings->currentIndex() > 0;
    {
        // The same choice again is no new choice: its mask rule stays as set.
        const QSignalBlocker quiet(m_settings);
        m_settings->clear();
        m_settings->addItem(QStringLiteral("Current settings"), QString());
        for (const PresetEntry& entry : ListPresets(batch::DefaultPresetFolders()))
            m_settings->addItem(QString::fromStdString(entry.name), QString::fromStdString(entry.file.string()));
        // findText gives -1 for a name no longer listed, and the maximum turns that into item 0,
        // "Current settings".
        m_settings->setCurrentIndex(wasPreset ? std::max(0, m_settings->findText(chosen)) : 0);
    }
    // Built before the status line and the command line.
    if (m_status == nullptr || m_commandLine == nullptr)
        return;
    if (wasPreset && m_settings->currentIndex() == 0)
        m_status->setText(QStringLiteral("The preset \"%1\" is gone; the current settings are used.").arg(chosen));
    // The blocker also kept the combo's change from reaching UpdateCommandLine, and a preset of
    // the same name may hold new values, so the line is rebuilt in any case.
    UpdateCommandLine();
}

void CBatchDlg::changeEvent(QEvent* event)
{
    // The window's settings and presets may have changed while the dialog
    // was behind it.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && !IsRunning())
        RefreshPresets(); // and the command line
    // ActivationChange comes on losing activation as well as gaining it, hence the isActiveWindow
    // test above. A run in progress is left out because refreshing could replace its command line
    // and its status text.
    QDialog::changeEvent(event);
}

void CBatchDlg::SetRunning(bool running)
{
    m_options->setEnabled(!running);
    m_start->setEnabled(!running);
    m_cancelButton->setEnabled(running);
}

bool CBatchDlg::Start()
{
    if (IsRunning())
        return false;
    // Assigning to a std::thread that is still joinable ends the program, so a finished worker
    // must be joined before m_worker is reused. After OnRunEnded has joined it, this does nothing.
    JoinWorker();
    BatchChoice choice;
    FilterSettings values;
    QString error;
    if (!Gather(choice, values, error)) {
        m_status->setText(error);
        return false;
    }
    UpdateCommandLine();
    // The very command line shown, parsed by the tool's own parser: what
    // runs here is what the line runs from a shell.
    std::vector<std::string> args = BatchArguments(choice, values);
    // The parser expects the program's name in front, as in argv; BatchArguments leaves it out.
    args.insert(args.begin(), batch::kToolName);
    // Shared with the worker's lambda, since the parsed options must live on after Start returns.
    auto cl =
        std::make_shared<batch::CommandLine>(batch::ParseCommandLine(args, std::getenv("SORVANE_THREADS"), false));
    // A line the parser turns down ends here, before any state is reset, so the report and exit
    // status of the previous run remain.
    if (cl->action != batch::CommandLine::Action::RunMany) {
        m_status->setText(QString::fromStdString(cl->err).trimmed());
        return false;
    }

    // The state is reset before the thread exists: the worker reads m_cancel, and a flag left from
    // a cancelled run would stop the new one. m_finished turns false here, but IsRunning also
    // needs a joinable worker and so becomes true with the assignment below.
    m_cancel = false;
    m_closeWhenDone = false;
    m_finished = false;
    m_exitStatus = -1;
    m_report->clear();
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_status->setText(QStringLiteral("Listing the pictures..."));
    m_current.clear();
    m_done = m_total = 0;
    // Started before the listing, so the time spent listing counts in the pace from which
    // ShowProgress estimates the rest.
    m_clock.start();
    SetRunning(true);

    // The worker touches no widget. It runs the batch, turns each report into values of its own
    // and queues them, so the handlers and their members stay on the interface thread; m_cancel is
    // atomic because both sides use it.
    m_worker = std::thread([this, cl] {
        // Every report is queued to the dialog; the destructor waits for
        // this thread, so `this` outlives it.
        batch::ManyWatch watch;
        watch.cancel = &m_cancel;
        watch.listed = [this](std::size_t total) {
            QMetaObject::invokeMethod(
                this,
                [this, total] {
                    // At least 1, since an empty listing would otherwise give a range of 0 to 0
                    // and a busy bar.
                    m_progress->setRange(0, int(std::max<std::size_t>(total, 1)));
                    m_progress->setValue(0);
                },
                Qt::QueuedConnection);
        };
        watch.started = [this](const std::filesystem::path& input) {
            // Converted before queuing: the lambda then owns its text and does not depend on the
            // referenced path after this callback returns.
            const QString name = FromLocalName(input.string());
            QMetaObject::invokeMethod(
                this, [this, name] { OnPictureStarted(name); }, Qt::QueuedConnection);
        };
        watch.finished = [this](std::size_t done, std::size_t total, const std::filesystem::path& input,
                                const std::string& failure) {
            const QString name = FromLocalName(input.string());
            const QString reason = QString::fromStdString(failure);
            QMetaObject::invokeMethod(
                this, [this, done, total, name, reason] { OnPictureFinished(done, total, name, reason); },
                Qt::QueuedConnection);
        };
        std::ostringstream err;
        // Starts as failed, so the handlers that only write a message need not set it; running out
        // of memory has a status of its own.
        int status = batch::kExitFailed;
        // An exception that left the thread's function would end the program, so each kind is
        // turned into a line of the report and the run still ends through OnRunEnded.
        try {
            status = batch::RunMany(cl->options, cl->many, err, &watch);
        } catch (const std::bad_alloc&) {
            err << batch::kToolName << ": Out of memory.\n";
            status = batch::kExitOutOfMemory;
        } catch (const std::exception& e) {
            err << batch::kToolName << ": " << e.what() << '\n';
        } catch (...) {
            err << batch::kToolName << ": unexpected error\n";
        }
        const QString report = QString::fromStdString(err.str());
        // Posted after RunMany has returned. Qt delivers queued calls to one object in the order
        // of posting, so this comes after the reports queued before it.
        QMetaObject::invokeMethod(
            this, [this, status, report] { OnRunEnded(status, report); }, Qt::QueuedConnection);
    });
    return true;
}

void CBatchDlg::Cancel()
{
    if (!IsRunning())
        return;
    // Only asks: the run sees the flag through watch.cancel, and IsRunning stays true until
    // OnRunEnded arrives.
    m_cancel = true;
    m_cancelButton->setEnabled(false);
    m_status->setText(QStringLiteral("Cancelling: finishing the pictures being filtered..."));
}

void CBatchDlg::OnPictureStarted(const QString& input)
{
    // With several pictures at once this is the one started last, not the only one being filtered.
    m_current = input;
    ShowProgress();
}

void CBatchDlg::OnPictureFinished(std::size_t done, std::size_t total, const QString& input, const QString& failure)
{
    m_done = done;
    m_total = total;
    m_progress->setRange(0, int(std::max<std::size_t>(total, 1)));
    m_progress->setValue(int(done));
    if (!failure.isEmpty()) {
        // In the tool's words: the picture's name in front of a message
        // that does not hold it.
        QString line = QString::fromLatin1(batch::kToolName) + QStringLiteral(": ");
        // A failure text that already names the picture gets just the tool's name in front;
        // otherwise the path is put between the two, so every line tells which picture failed.
        if (!failure.contains(input))
            line += input + QStringLiteral(": ");
        m_report->appendPlainText(line + failure);
    }
    ShowProgress();
}

void CBatchDlg::ShowProgress()
{
    // Reports still in the queue must not overwrite the "Cancelling" text or the final summary.
    if (m_cancel || m_finished)
        return;
    // The total is read from the bar, which the listing has already set; m_total stays 0 until the
    // first picture is finished.
    QString text = QStringLiteral("%1 of %2 done").arg(m_done).arg(m_progress->maximum());
    // The time left from the pace so far.
    if (m_done > 0 && m_done < m_total) {
        // The first test avoids dividing by zero, the second keeps the unsigned difference above
        // zero. With 4 of 10 done in 20 seconds, 20 / 4 * 6 gives 30, shown as "about 0:30 left".
        const double elapsed = double(m_clock.elapsed()) / 1000.0;
        text += QStringLiteral(", about %1 left").arg(Clock(elapsed / double(m_done) * double(m_total - m_done)));
    }
    if (!m_current.isEmpty())
        text += QStringLiteral("; filtering ") + m_current;
    m_status->setText(text);
}

void CBatchDlg::OnRunEnded(int status, const QString& report)
{
    // Queuing this call was the worker's last act, so the join waits only briefly.
    JoinWorker();
    m_finished = true;
    m_exitStatus = status;
    // The tool's own lines: the failures with their reasons, then the summary.
    m_report->setPlainText(report.trimmed());
    // The last line of the trimmed report. Trimming matters: after a closing newline the last
    // section would be empty.
    const QString summary = report.trimmed().section(QLatin1Char('\n'), -1);
    // m_cancel is not cleared until the next Start, so it still tells here whether the run was
    // cancelled.
    m_status->setText(m_cancel ? QStringLiteral("Cancelled. ") + summary : summary);
    SetRunning(false);
    // Carries out the close that closeEvent or reject put off. The flag is cleared first, so that
    // a later run does not close the dialog by itself.
    if (m_closeWhenDone) {
        m_closeWhenDone = false;
        QDialog::reject();
    }
}

void CBatchDlg::closeEvent(QCloseEvent* event)
{
    // Closing does not leave a run going unseen: it is cancelled, and the
    // dialog closes once the pictures being filtered are written.
    if (IsRunning()) {
        Cancel();
        m_closeWhenDone = true;
        // Ignoring the event keeps the dialog open; the interface stays responsive while the
        // worker finishes, instead of waiting in a join.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void CBatchDlg::reject()
{
    // Escape, as the close box.
    if (IsRunning()) {
        // Returning without the base call leaves the dialog visible. Closing again during the wait
        // is harmless: Cancel sets the same flag once more.
        Cancel();
        m_closeWhenDone = true;
        return;
    }
    QDialog::reject();
}

void CBatchDlg::dragEnterEvent(QDragEnterEvent* event)
{
    // Qt sends no drop to a widget that did not accept the drag, so this test also keeps the input
    // list unchanged during a run.
    if (event->mimeData()->hasUrls() && !IsRunning())
        event->acceptProposedAction();
}

void CBatchDlg::dropEvent(QDropEvent* event)
{
    QStringList paths;
    // URLs that are not local files are passed over, as the tool is given file paths. Folders pass
    // too, and AddInputs leaves out those already listed.
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths.push_back(url.toLocalFile());
    AddInputs(paths);
    event->acceptProposedAction();
}

} // namespace sorvane
