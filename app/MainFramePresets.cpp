// The Presets menu and the panel's list: apply, save the panel's values as
// one, rename, delete, import and export.

#include "MainFrame.h"

#include "FilterSettingsPanel.h"
#include "MessageBox.h"
#include "Settings.h"

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QStatusBar>

#include <algorithm>
#include <set>
#include <utility>

namespace sorvane {

namespace {

// Goes through QFile::encodeName, so the path has the bytes Qt itself would use for that file
// name.
std::filesystem::path Local(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// Reads the text as UTF-8, the encoding toStdString() writes, so a preset name survives the way
// there and back.
QString Text(const std::string& text)
{
    return QString::fromStdString(text);
}

// A menu text for `name` with a letter of its own in `used`: the first of
// its letters or digits not taken yet (none when every one is).
QString WithLetter(const QString& name, std::set<QChar>& used)
{
    QString text = name;
    // A single & marks the shortcut letter in a menu text; doubled, it is drawn as the character
    // itself.
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // Steps over both halves of a doubled &, so the mark cannot land between them.
        if (c == QLatin1Char('&')) {
            ++i;
            continue;
        }
        // insert() reports false for a letter already taken, and the loop goes on to the next.
        // "Soft" becomes "&Soft"; after it "Sharp" finds s taken and becomes "S&harp". Characters
        // outside ASCII are ruled out first and do not enter the set.
        if (c.unicode() < 128 && c.isLetterOrNumber() && used.insert(c.toLower()).second) {
            text.insert(i, QLatin1Char('&'));
            break;
        }
    }
    return text;
}

} // namespace

void CMainFrame::SetPresetFolders(std::vector<std::filesystem::path> folders)
{
    m_presets = PresetLibrary(std::move(folders));
    RebuildPresetLists();
}

// Reads the library once and brings the menu, the panel's list and the state of the preset
// commands into line with it. It runs after changes to the library and when the window becomes
// active, so actions of the menu do not live long.
void CMainFrame::RebuildPresetLists()
{
    // HasPresets and HasOwnPresets answer from this copy, so it is refreshed before the commands
    // are enabled below.
    m_presetEntries = m_presets.List();
    const std::vector<LibraryEntry>& entries = m_presetEntries;
    if (m_presetMenu != nullptr) {
        // Clearing deletes the old actions, and the set of used letters starts empty along with
        // the new ones.
        m_presetMenu->clear();
        std::set<QChar> used;
        for (const LibraryEntry& entry : entries) {
            const QString name = Text(entry.name);
            QAction* action = m_presetMenu->addAction(WithLetter(name, used));
            action->setStatusTip(
                (entry.shipped ? QStringLiteral("Shipped with the program: ") : QStringLiteral("Yours: ")) +
                QFile::decodeName(QByteArray::fromStdString(entry.file.string())));
            // Queued: applying may rebuild this menu, and the action with it.
            connect(
                action, &QAction::triggered, this,
                [this, name] {
                    // The call is queued, so work may have begun between the click and this point.
                    // The action may be gone too, which is why the name is captured and not the
                    // action.
                    if (!IsIdle())
                        return;
                    QString error;
                    RunGuarded(this, CommandSource::Menu, [&] { error = ApplyPresetNamed(name); });
                    if (!error.isEmpty())
                        PresetFailed(error);
                    UpdateCommandStates();
                },
                Qt::QueuedConnection);
        }
        m_presetMenu->setEnabled(IsIdle() && !entries.empty());
    }
    if (m_panel != nullptr) {
        std::vector<CFilterSettingsPanel::PresetItem> items;
        for (const LibraryEntry& entry : entries)
            items.push_back({Text(entry.name), entry.shipped});
        m_panel->SetPresets(items);
    }
    // Rename, Delete and Export follow what is there now.
    for (int id : {ID_PRESET_RENAME, ID_PRESET_DELETE, ID_PRESET_EXPORT})
        if (QAction* action = menuAction(id); action != nullptr)
            action->setEnabled((this->*FindCommand(id)->isEnabled)());
}

// ActivationChange is sent both when the window gains and when it loses the focus;
// isActiveWindow() keeps the first case. The base class still gets the event in either case.
void CMainFrame::changeEvent(QEvent* event)
{
    // Preset files may have been copied in or out while another window was
    // in front (the batch dialog, a file manager).
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && m_created)
        RebuildPresetLists();
    QMainWindow::changeEvent(event);
}

bool CMainFrame::HasPresets() const
{
    return !m_presetEntries.empty();
}

// False for an empty library as well as for one with shipped presets alone.
bool CMainFrame::HasOwnPresets() const
{
    return std::any_of(m_presetEntries.begin(), m_presetEntries.end(),
                       [](const LibraryEntry& entry) { return !entry.shipped; });
}

void CMainFrame::PresetFailed(const QString& message)
{
    ShowMessageBox(this, QMessageBox::Critical, message);
}

// Returns an empty text when the preset was applied, otherwise the reason. The preset is laid over
// the panel's values, these become the settings, and then its mask rule, if it has one, is applied
// to the picture.
QString CMainFrame::ApplyPresetNamed(const QString& name)
{
    // The settings belong to a run or a file's work while one goes.
    if (!IsIdle())
        return QStringLiteral("A preset can be applied once the work in progress has ended.");
    Preset preset;
    // Returning here leaves the panel, the settings and the mask as they were.
    if (const std::string error = m_presets.Read(name.toStdString(), preset); !error.empty())
        return Text(error);
    // Over what the panel shows (typing not yet entered included): what the
    // preset leaves out stays as it is there.
    m_panel->CommitTyping();
    FilterSettings values = m_panel->values();
    // ApplyPreset works on the plain parameters and a bool, so both are split off from
    // FilterSettings here and put back below.
    FilterParameters parameters = values;
    bool monochrome = values.monochrome != 0;
    MaskRule rule;
    ApplyPreset(preset, parameters, values.iterations, monochrome, rule);
    // Assigns the base part alone; the iterations were changed in place.
    static_cast<FilterParameters&>(values) = parameters;
    // Written back only when preset.monochrome is set; otherwise the value from the panel stays.
    if (preset.monochrome)
        values.monochrome = monochrome ? 1 : 0;
    ApplyFilterSettings(values);

    QString note = QStringLiteral("Preset \"%1\" applied.").arg(Text(preset.name));
    if (preset.mask && preset.mask->kind != MaskKind::None) {
        // As the Parametric dialog's OK: the mask as it is, times the range.
        if (CanEditMask()) {
            // ApplyParametric takes a luminance rule and a saturation rule. The one the preset
            // does not use is passed as an empty rule: a saturation preset gives (none, rule).
            const MaskRule none;
            ApplyParametric(preset.mask->kind == MaskKind::Luminance ? *preset.mask : none,
                            preset.mask->kind == MaskKind::Saturation ? *preset.mask : none);
        } else {
            note += QStringLiteral(" Its mask rule applies to a picture, and none is open.");
        }
    }
    m_panel->SelectPreset(Text(preset.name));
    m_wndStatusBar->showMessage(note, 8000);
    // The applied values are also the panel's now, so a preview that is on has to be run again
    // with them.
    RestartPreview();
    UpdateCommandStates();
    return {};
}

// Saves the panel's values, not the settings in force, so edits not yet applied are included. A
// mask of nullopt leaves the rule out of the preset, which differs from a saved rule of kind None.
QString CMainFrame::SavePresetAs(const QString& name, const std::optional<MaskRule>& mask)
{
    m_panel->CommitTyping();
    const FilterSettings& values = m_panel->values();
    Preset preset;
    // The fields come from the table kFloatFields, so a member listed there is saved without a
    // change here.
    for (int at = 0; at < kFloatFieldCount; ++at)
        preset.floats[at] = values.*kFloatFields[at].member;
    preset.spaceControl = values.spaceControl;
    preset.iterations = values.iterations;
    preset.monochrome = values.monochrome != 0;
    preset.mask = mask;
    const std::string error = m_presets.Save(name.trimmed().toStdString(), preset);
    // The lists are rebuilt before the selection, since the new name has to be in the panel's list
    // to be selected.
    RebuildPresetLists();
    if (error.empty())
        m_panel->SelectPreset(name.trimmed());
    return Text(error);
}

// The new name is trimmed, while the old one is passed on unchanged because it has to match an
// existing preset.
QString CMainFrame::RenamePreset(const QString& from, const QString& to)
{
    const std::string error = m_presets.Rename(from.toStdString(), to.trimmed().toStdString());
    RebuildPresetLists();
    if (error.empty())
        m_panel->SelectPreset(to.trimmed());
    return Text(error);
}

QString CMainFrame::DeletePreset(const QString& name)
{
    const std::string error = m_presets.Delete(name.toStdString());
    RebuildPresetLists();
    return Text(error);
}

// Import hands back the name the preset was stored under, which is then selected.
QString CMainFrame::ImportPresetFile(const QString& path)
{
    std::string name;
    const std::string error = m_presets.Import(Local(path), name);
    RebuildPresetLists();
    if (error.empty())
        m_panel->SelectPreset(Text(name));
    return Text(error);
}

QString CMainFrame::ExportPreset(const QString& name, const QString& path)
{
    // Export does not change the library, so no list is rebuilt.
    return Text(m_presets.Export(name.toStdString(), Local(path)));
}

// Returns the preset a command should act on, or an empty text when the user cancelled or there is
// none to choose; callers end quietly on it.
QString CMainFrame::ChoosePreset(const QString& title, bool ownOnly)
{
    // A target set by the panel's button is used once, without a question. ownOnly is not applied
    // to it, so a shipped preset can come back here and callers have to allow for that.
    if (!m_panelPresetTarget.isEmpty())
        return std::exchange(m_panelPresetTarget, QString());
    QStringList names;
    for (const LibraryEntry& entry : m_presets.List())
        if (!ownOnly || !entry.shipped)
            names << Text(entry.name);
    if (names.isEmpty()) {
        ShowMessageBox(this, QMessageBox::Information,
                       ownOnly ? QStringLiteral("You have no presets of your own; the ones shipped with the program "
                                                "cannot be changed.")
                               : QStringLiteral("There are no presets."));
        return {};
    }
    // indexOf gives -1 when the selected preset is not among the names, and the first one is then
    // offered.
    const int current = std::max<int>(0, int(names.indexOf(m_panel->selectedPreset())));
    bool ok = false;
    const QString name = QInputDialog::getItem(this, title, QStringLiteral("Preset:"), names, current, false, &ok);
    return ok ? name : QString();
}

// Asks for a name and a mask rule, checks the range, asks before replacing a preset, and then
// leaves the saving to SavePresetAs.
void CMainFrame::OnPresetSaveAs()
{
    // The name and the mask rule, which the window does not keep apart from
    // its mask: offered as the selected preset has it.
    const QString selected = m_panel->selectedPreset();
    // The selected name is proposed when it is the user's own preset. For a shipped one the name
    // field starts empty, though its mask rule is still offered.
    const std::optional<LibraryEntry> own = m_presets.FindOwn(selected.toStdString());
    std::optional<MaskRule> rule;
    if (Preset chosen; !selected.isEmpty() && m_presets.Read(selected.toStdString(), chosen).empty())
        rule = chosen.mask;

    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Save Preset"));
    auto* form = new QFormLayout(&dialog);
    auto* nameEdit = new QLineEdit(own ? selected : QString(), &dialog);
    nameEdit->setObjectName(QStringLiteral("presetName"));
    form->addRow(QStringLiteral("&Name:"), nameEdit);
    auto* kind = new QComboBox(&dialog);
    kind->setObjectName(QStringLiteral("presetMaskKind"));
    // In the order of MaskKind, after "not saved".
    kind->addItems({QStringLiteral("Not saved (the preset leaves the mask alone)"), QStringLiteral("None"),
                    QStringLiteral("By luminance"), QStringLiteral("By saturation")});
    auto* range = new QLineEdit(QStringLiteral("0:1"), &dialog);
    range->setObjectName(QStringLiteral("presetMaskRange"));
    range->setToolTip(QStringLiteral("LOW:HIGH[:SOFT], each 0 to 1"));
    if (rule) {
        // Index 0 stands for "not saved", so a kind sits one place further on: MaskKind::None is
        // index 1.
        kind->setCurrentIndex(1 + int(rule->kind));
        if (rule->kind != MaskKind::None)
            range->setText(Text(MaskRangeText(rule->range)));
    }
    // The first two entries, "not saved" and "None", have no range to edit.
    const auto showRange = [kind, range] { range->setEnabled(kind->currentIndex() >= 2); };
    showRange();
    connect(kind, &QComboBox::currentIndexChanged, &dialog, showRange);
    auto* maskRow = new QHBoxLayout;
    maskRow->addWidget(kind);
    maskRow->addWidget(range, 1);
    auto* maskLabel = new QLabel(QStringLiteral("&Mask rule:"), &dialog);
    maskLabel->setBuddy(kind);
    form->addRow(maskLabel, maskRow);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted)
        return;

    const QString name = nameEdit->text().trimmed();
    std::optional<MaskRule> mask;
    // The way back from index to kind: "By saturation" is index 3 and gives MaskKind(2). Index 0
    // leaves the optional empty.
    if (kind->currentIndex() >= 1) {
        mask = MaskRule{MaskKind(kind->currentIndex() - 1), MaskRange{}};
        if (mask->kind != MaskKind::None) {
            // A range that cannot be read ends the command before anything is written.
            if (const std::string bad = ParseMaskRange(range->text().trimmed().toStdString(), mask->range);
                !bad.empty()) {
                PresetFailed(QStringLiteral("Mask rule: the range ") + Text(bad));
                return;
            }
        }
    }
    if (const std::optional<LibraryEntry> old = m_presets.FindOwn(name.toStdString()); old && !name.isEmpty()) {
        // No is the default button, so pressing Enter keeps the existing preset.
        const auto answer = QMessageBox::question(
            this, QString::fromLatin1(kAppName),
            QStringLiteral("Replace your preset \"%1\" with the panel's values?").arg(Text(old->name)),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
    }
    if (const QString error = SavePresetAs(name, mask); !error.isEmpty())
        PresetFailed(error);
}

void CMainFrame::OnPresetRename()
{
    const QString from = ChoosePreset(QStringLiteral("Rename Preset"), true);
    if (from.isEmpty())
        return;
    // A shipped one is refused before a new name is asked for.
    if (const std::optional<LibraryEntry> entry = m_presets.Find(from.toStdString()); entry && entry->shipped) {
        PresetFailed(Text(PresetLibrary::Refused(entry->name, "renamed")));
        return;
    }
    bool ok = false;
    const QString to =
        QInputDialog::getText(this, QStringLiteral("Rename Preset"), QStringLiteral("New name of \"%1\":").arg(from),
                              QLineEdit::Normal, from, &ok);
    if (!ok)
        return;
    if (const QString error = RenamePreset(from, to); !error.isEmpty())
        PresetFailed(error);
}

void CMainFrame::OnPresetDelete()
{
    const QString name = ChoosePreset(QStringLiteral("Delete Preset"), true);
    if (name.isEmpty())
        return;
    // A shipped preset, or one no longer found, is not asked about; DeletePreset is called at once
    // and an error it returns is shown.
    const std::optional<LibraryEntry> entry = m_presets.Find(name.toStdString());
    if (entry && !entry->shipped) {
        // Both texts go into one arg() call, which fills them in together. In chained calls a "%2"
        // within the preset's name would be taken for the place of the file.
        const auto answer = QMessageBox::question(
            this, QString::fromLatin1(kAppName),
            QStringLiteral("Delete the preset \"%1\"?\n\nIts file %2 is removed.")
                .arg(Text(entry->name), QFile::decodeName(QByteArray::fromStdString(entry->file.string()))),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
    }
    if (const QString error = DeletePreset(name); !error.isEmpty())
        PresetFailed(error);
}

void CMainFrame::OnPresetImport()
{
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Import Preset"), m_folder,
                                                      QStringLiteral("Presets (*.ini);;All files (*)"), nullptr,
                                                      QFileDialog::DontUseNativeDialog);
    if (path.isEmpty())
        return;
    std::string name;
    // The name is found out before the import, to ask about a preset it would replace. If that
    // fails, the question is skipped and ImportPresetFile is left to report an error.
    if (PresetLibrary::ImportName(Local(path), name).empty()) {
        if (const std::optional<LibraryEntry> old = m_presets.FindOwn(name)) {
            const auto answer = QMessageBox::question(
                this, QString::fromLatin1(kAppName),
                QStringLiteral("Replace your preset \"%1\" with the one in %2?").arg(Text(old->name), path),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            if (answer != QMessageBox::Yes)
                return;
        }
    }
    if (const QString error = ImportPresetFile(path); !error.isEmpty())
        PresetFailed(error);
}

void CMainFrame::OnPresetExport()
{
    const QString name = ChoosePreset(QStringLiteral("Export Preset"), false);
    if (name.isEmpty())
        return;
    // With the folder "/pics" and the preset "Soft" this proposes "/pics/Soft" followed by the
    // extension; without a folder, the bare file name.
    const QString proposed =
        (m_folder.isEmpty() ? QString() : m_folder + QLatin1Char('/')) + name + QString::fromLatin1(kPresetExtension);
    // QFileDialog itself asks before an existing file is chosen, so no question follows here.
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Export Preset"), proposed, QStringLiteral("Presets (*.ini)"),
                                     nullptr, QFileDialog::DontUseNativeDialog);
    if (path.isEmpty())
        return;
    if (const QString error = ExportPreset(name, path); !error.isEmpty())
        PresetFailed(error);
    else
        m_wndStatusBar->showMessage(QStringLiteral("Preset \"%1\" written to %2").arg(name, path), 8000);
}

} // namespace sorvane
