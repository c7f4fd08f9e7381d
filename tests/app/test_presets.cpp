// Presets in the window: applied from the panel's list and the Presets menu,
// the panel's values saved as one and read back bit for bit, rename and
// delete of the user's own (never of a shipped one), and files imported only
// when they are good.
#include "FilterSettingsPanel.h"
#include "GuiTestSupport.h"
#include "MainFrame.h"
#include "Settings.h"
#include "state/Preset.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSettings>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using test::LocalPath;
using test::ModalAnswerer;
using test::WaitUntil;

// Runs presets through a whole main window: preset files in a folder of the user's own and a
// shipped one are listed, applied, saved, renamed, deleted, imported and exported, and the outcome
// is read from the panel, the message boxes and the files on disk. PresetTest empties both folders
// and clears the settings before it creates the frame, then points the frame at them. A file
// written straight into a folder is followed by RebuildPresetLists, as Write does. Commands that
// open a modal dialog need a ModalAnswerer in scope first, while the frame's functions called
// directly return an error text, empty on success.
QString Fresh(const QString& name)
{
    const QString path = test::ScratchDir() + QLatin1Char('/') + name;
    QDir(path).removeRecursively();
    EXPECT_TRUE(QDir().mkpath(path));
    return path;
}

// Binary mode keeps line endings as they are, so equal strings mean equal files. A file that
// cannot be opened reads as an empty string.
std::string Bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> FilesIn(const QString& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(LocalPath(folder)))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no set order, so they are sorted to let a test compare
    // the whole list. The order is by character code, with capitals before small letters.
    std::sort(names.begin(), names.end());
    return names;
}

// Answers the next input dialog or Save Preset dialog with `text` (a name),
// or the next file dialog with `text` as the file.
std::function<void(QWidget*)> Answer(const QString& text)
{
    // The text is captured by value because the callback runs later, when the dialog is up. Input
    // and file dialogs are QDialogs too, so the general branch has to stay last; it rejects a
    // dialog it does not know, which ends that dialog's modal loop.
    return [text](QWidget* modal) {
        if (auto* name = modal->findChild<QLineEdit*>(QStringLiteral("presetName"))) {
            name->setText(text);
            static_cast<QDialog*>(modal)->accept();
        } else if (auto* input = qobject_cast<QInputDialog*>(modal)) {
            input->setTextValue(text);
            input->accept();
        } else if (auto* files = qobject_cast<QFileDialog*>(modal)) {
            // This is the object name of the line edit inside Qt's own file dialog, so the lookup
            // depends on a native dialog not being used.
            files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(text);
            // QFileDialog::accept is protected, but QDialog::accept is public and virtual, so the
            // call through the base class still runs the file dialog's own version.
            static_cast<QDialog*>(files)->accept();
        } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        }
    };
}

// Floats are compared exactly, since presets and settings must keep each bit. They are reached
// through the member pointers in kFloatFields, so a float added to that table is compared here
// too; the other three members are listed by hand.
void ExpectSameValues(const FilterSettings& a, const FilterSettings& b)
{
    for (const FloatField& field : kFloatFields)
        EXPECT_EQ(a.*field.member, b.*field.member) << field.parameter->settingsName;
    EXPECT_EQ(a.spaceControl, b.spaceControl);
    EXPECT_EQ(a.iterations, b.iterations);
    EXPECT_EQ(a.monochrome, b.monochrome);
}

class PresetTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Cleared before the frame exists, so that nothing an earlier test kept can reach it.
        test::ClearSettings();
        own_ = Fresh(QStringLiteral("presets-own"));
        shipped_ = Fresh(QStringLiteral("presets-shipped"));
        test::CreateFrame(frame_);
        frame_->SetPresetFolders({LocalPath(own_), LocalPath(shipped_)});
    }
    // The QPointer turns null when the frame is destroyed, so a test may close the window itself
    // and the delete here then does nothing.
    void TearDown() override { delete frame_.data(); }

    void Write(const QString& folder, const char* name, const char* text)
    {
        // The name comes without its extension. The stream is a temporary, closed at the end of
        // this statement, so the file is complete before the lists are rebuilt.
        std::ofstream(LocalPath(folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".ini")),
                      std::ios::binary)
            << text;
        frame_->RebuildPresetLists();
    }
    fs::path Own(const char* name) { return LocalPath(own_ + QLatin1Char('/') + QLatin1String(name)); }
    CFilterSettingsPanel& Panel() { return *frame_->settingsPanel(); }
    // The panel's list as shown.
    QStringList Listed()
    {
        QStringList texts;
        for (int i = 0; i < Panel().presetList()->count(); ++i)
            texts << Panel().presetList()->item(i)->text();
        return texts;
    }
    // click() does nothing on a disabled button, so that case is made a failure here. The ASSERTs
    // return from this helper only, and the calling test goes on.
    void Click(QPushButton* button)
    {
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
        button->click();
    }

    QString own_, shipped_;
    QPointer<CMainFrame> frame_;
};

TEST_F(PresetTest, ApplyChangesWhatThePresetNamesAndKeepsItAsTheSettings)
{
    // Names two of the filter's values and a mask rule; the values it leaves out must stay as the
    // panel has them.
    Write(own_, "Sky", "# bright parts\n[Filter]\nTimeStep=4\nIterations=3\n[Mask]\nKind=luminance\nRange=0.5:1:0\n");
    // The good TimeStep comes before the bad Threshold, so a preset applied line by line would
    // leave 8 behind.
    Write(own_, "Bad", "[Filter]\nTimeStep=8\nThreshold=300\n");
    frame_->OpenFile(test::WriteBmpPicture(QStringLiteral("preset.bmp"), 64, 48));
    // Opening goes on after OpenFile returns, so the test waits until the picture can be filtered
    // and the file work is over.
    ASSERT_TRUE(WaitUntil([&] { return frame_->image().CanFilter() && !frame_->IsWorkingOnFile(); }));
    // Values in the panel not applied yet: the preset leaves them as they are.
    FilterSettings shown = Panel().values();
    // Isotropy 7 and threshold 12 are set in the panel alone, to tell its values apart from those
    // the image holds.
    shown.isotropy = 7.0f;
    shown.threshold = 12.0f;
    Panel().SetValues(shown);

    Panel().SelectPreset(QStringLiteral("Sky"));
    Click(Panel().usePresetButton());
    FilterSettings expected = shown;
    expected.timeStep = 4.0f;
    expected.iterations = 3;
    ExpectSameValues(Panel().values(), expected);
    // Using the preset hands the panel's whole set to the image, so 7 and 12 arrive there together
    // with the preset's 4 and 3.
    ExpectSameValues(CaptureFilterSettings(frame_->image()), expected);
    // The rule is measured on the picture as loaded, as one step of its own.
    ImageState& image = frame_->image();
    ASSERT_TRUE(image.HasMask());
    // The expected mask is worked out from the original planes with the rule written in the file,
    // 0.5:1:0, and must match sample for sample.
    const FloatPlane rule = ParametricMask(image.originalRed(), image.originalGreen(), image.originalBlue(),
                                           MaskRule{MaskKind::Luminance, MaskRange{0.5, 1.0, 0.0}});
    EXPECT_TRUE(std::equal(rule.data.get(), rule.data.get() + rule.count(), image.mask().data.get()));
    // One Undo removes the mask and leaves the filter values alone, so the values are not part of
    // that step.
    frame_->OnCommand(ID_EDIT_UNDO, CommandSource::Menu);
    EXPECT_FALSE(image.HasMask());
    ExpectSameValues(Panel().values(), expected);

    // A bad file changes nothing and says where it is wrong; from the menu.
    QAction* bad = nullptr;
    // The action is looked up after the rebuild, as a rebuilt menu may hold new ones. The loop
    // below strips the '&' of a keyboard mnemonic before it compares, on a copy of the text.
    frame_->RebuildPresetLists();
    for (QAction* action : frame_->presetMenu()->actions())
        if (action->text().remove(QLatin1Char('&')) == QStringLiteral("Bad"))
            bad = action;
    ASSERT_NE(bad, nullptr);
    {
        ModalAnswerer answerer;
        bad->trigger();
        // The box is waited for, so the test does not depend on its being shown before trigger()
        // returns.
        ASSERT_TRUE(WaitUntil([&] { return !answerer.boxes.empty(); }));
        EXPECT_TRUE(answerer.boxes[0].text.endsWith(
            QStringLiteral("Bad.ini:3: Threshold must be between 1 and 255, got '300'")))
            << answerer.boxes[0].text.toStdString();
    }
    ExpectSameValues(Panel().values(), expected);
    // Still the 4 from Sky and not the 8 that Bad names ahead of its error.
    EXPECT_EQ(frame_->image().parameters().timeStep, 4.0f);

    // Kept as the settings when the window closes.
    {
        ModalAnswerer answerer;
        // Answers a question about unsaved changes, should closing ask one, so that the window
        // does close.
        answerer.reply = QMessageBox::Discard;
        frame_->close();
    }
    // The settings are read only once the frame is gone, when its closing work is done.
    ASSERT_TRUE(WaitUntil([&] { return frame_.isNull(); }));
    QSettings store;
    // Floats are kept as bytes, so the comparison is exact and no decimal rounding comes in.
    EXPECT_EQ(store.value(QStringLiteral("Filter/TimeStep")).toByteArray(), FloatToBytes(4.0f));
    EXPECT_EQ(store.value(QStringLiteral("Filter/Isotropy")).toByteArray(), FloatToBytes(7.0f));
    EXPECT_EQ(store.value(QStringLiteral("Filter/Iterations")).toInt(), 3);
}

TEST_F(PresetTest, SaveCurrentAsRoundTripsThePanelsValuesAndAsksBeforeReplacing)
{
    FilterSettings values;
    values.timeStep = 0.1f + 0.2f; // no short decimal
    values.isotropy = 1234.567f;
    values.sensitivity = 0.33f;
    values.threshold = 17.25f;
    // The opposite of the default, so that a save which dropped this value would show up after the
    // panel is reset.
    values.spaceControl = !kDefaultSpaceControl;
    values.iterations = 9;
    Panel().SetValues(values);
    {
        // The spaces round the name are dropped: the file below is Mine.ini and the selected
        // preset is Mine.
        ModalAnswerer answerer(Answer(QStringLiteral("  Mine ")));
        frame_->OnCommand(ID_PRESET_SAVE_AS, CommandSource::Menu);
        EXPECT_EQ(answerer.dialogsSeen, 1);
        EXPECT_TRUE(answerer.boxes.empty());
    }
    EXPECT_EQ(FilesIn(own_), std::vector<std::string>{"Mine.ini"});
    EXPECT_EQ(Panel().selectedPreset(), QStringLiteral("Mine"));
    // Resets the panel first, so that the values checked afterwards must have come from the file.
    Panel().SetValues(FilterSettings{});
    ASSERT_EQ(frame_->ApplyPresetNamed(QStringLiteral("Mine")), QString());
    ExpectSameValues(Panel().values(), values);

    // The same name in another case is the same preset: asked first, then
    // one file under the new spelling.
    FilterSettings changed = values;
    // One changed value is enough to tell the replaced file from the old one.
    changed.iterations = 2;
    Panel().SetValues(changed);
    const std::string before = Bytes(Own("Mine.ini"));
    // No comes first, while the file can still be compared with its old bytes; Yes then replaces
    // it.
    for (const QMessageBox::StandardButton reply : {QMessageBox::No, QMessageBox::Yes}) {
        ModalAnswerer answerer(Answer(QStringLiteral("MINE")));
        answerer.reply = reply;
        frame_->OnCommand(ID_PRESET_SAVE_AS, CommandSource::Menu);
        ASSERT_EQ(answerer.boxes.size(), 1u);
        EXPECT_TRUE(answerer.boxes[0].text.startsWith(QStringLiteral("Replace your preset \"Mine\"")));
        if (reply == QMessageBox::No) {
            EXPECT_EQ(Bytes(Own("Mine.ini")), before);
        }
    }
    // The old spelling must be gone as well, so exactly one file is left.
    EXPECT_EQ(FilesIn(own_), std::vector<std::string>{"MINE.ini"});
    Preset saved;
    PresetError error;
    ASSERT_TRUE(ReadPreset(Own("MINE.ini"), saved, error)) << error.Message();
    EXPECT_EQ(saved.iterations, 2);
    EXPECT_FALSE(saved.mask) << "the window's mask belongs to its picture";

    // Names that cannot be a file's are refused, and nothing is written.
    const struct {
        // SavePresetAs is called directly here and returns the reason as text, so no dialog has to
        // be answered.
        const char* name;
        const char* reason;
    } bad[] = {
        {"", "needs a name"},
        {"a/b", "cannot hold '/'"},
        {".hidden", "cannot start with '.'"},
        {"Sky.ini", "without .ini"},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(frame_->SavePresetAs(QString::fromLatin1(row.name)).contains(QLatin1String(row.reason)));
    }
    EXPECT_EQ(FilesIn(own_), std::vector<std::string>{"MINE.ini"});

    // A mask rule saved with the values; offered again for the preset selected.
    const auto saveWithRule = [&](const char* name, int kind, const char* range, QString* offered = nullptr) {
        // Takes the place of Answer because the mask fields must be filled in before the dialog is
        // accepted.
        ModalAnswerer answerer([&](QWidget* modal) {
            auto* kinds = modal->findChild<QComboBox*>(QStringLiteral("presetMaskKind"));
            auto* ranges = modal->findChild<QLineEdit*>(QStringLiteral("presetMaskRange"));
            ASSERT_TRUE(kinds != nullptr && ranges != nullptr);
            // Read before the fields are overwritten below, so it holds what the dialog itself
            // proposed.
            if (offered != nullptr)
                *offered = kinds->currentText() + QLatin1Char(' ') + ranges->text();
            // The kind is an index into the combo box; 2 is the entry "By luminance".
            kinds->setCurrentIndex(kind);
            ranges->setText(QString::fromLatin1(range));
            // Answer returns a callback, which is called at once to type the name and accept the
            // dialog.
            Answer(QString::fromLatin1(name))(modal);
        });
        frame_->OnCommand(ID_PRESET_SAVE_AS, CommandSource::Menu);
        return answerer.boxes;
    };
    EXPECT_TRUE(saveWithRule("Sky", 2, "0.6:1:0.1").empty());
    ASSERT_TRUE(ReadPreset(Own("Sky.ini"), saved, error)) << error.Message();
    ASSERT_TRUE(saved.mask);
    // The extra parentheses keep the preprocessor from taking the commas inside the braces as
    // separate macro arguments.
    EXPECT_EQ(*saved.mask, (MaskRule{MaskKind::Luminance, MaskRange{0.6, 1.0, 0.1}}));
    QString offered;
    // Saving Sky left it selected, so its rule is the one offered. The new range runs from 0.9
    // down to 0.2 and is refused, so the folder gets no "Sky 2.ini".
    const auto boxes = saveWithRule("Sky 2", 2, "0.9:0.2", &offered);
    EXPECT_EQ(offered, QStringLiteral("By luminance 0.6:1:0.1"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("Mask rule: the range "))) << boxes[0].text.toStdString();
    EXPECT_EQ(FilesIn(own_), (std::vector<std::string>{"MINE.ini", "Sky.ini"}));
}

TEST_F(PresetTest, RenameAndDeleteTouchOnlyYourOwnAndDeleteAsksFirst)
{
    // The comment line is there to show that a rename moves the file and does not write it anew
    // from the values read.
    Write(own_, "Old", "# kept as written\n[Filter]\nIterations=5\n");
    Write(own_, "Other", "[Filter]\nIterations=6\n");
    Write(shipped_, "Factory", "[Filter]\nIterations=2\n");
    EXPECT_EQ(Listed(), (QStringList{"Factory (shipped)", "Old", "Other"}));

    // A shipped preset is applied and exported, never renamed or deleted.
    Panel().SelectPreset(QStringLiteral("Factory"));
    EXPECT_TRUE(Panel().usePresetButton()->isEnabled());
    EXPECT_TRUE(Panel().presetButton(ID_PRESET_EXPORT)->isEnabled());
    EXPECT_FALSE(Panel().presetButton(ID_PRESET_RENAME)->isEnabled());
    EXPECT_FALSE(Panel().presetButton(ID_PRESET_DELETE)->isEnabled());
    const std::string factory = Bytes(LocalPath(shipped_ + QStringLiteral("/Factory.ini")));
    // The frame's functions refuse too, so the protection does not rest on the disabled buttons
    // alone.
    EXPECT_TRUE(frame_->RenamePreset(QStringLiteral("Factory"), QStringLiteral("Mine"))
                    .contains(QStringLiteral("ships with the program")));
    // Spelled in small letters: a shipped preset is found, and refused, whatever the case.
    EXPECT_TRUE(frame_->DeletePreset(QStringLiteral("factory")).contains(QStringLiteral("ships with the program")));
    EXPECT_EQ(Bytes(LocalPath(shipped_ + QStringLiteral("/Factory.ini"))), factory);

    // Rename from the panel: the file moves, as it was written.
    const std::string old = Bytes(Own("Old.ini"));
    Panel().SelectPreset(QStringLiteral("Old"));
    {
        ModalAnswerer answerer(Answer(QStringLiteral("New")));
        Click(Panel().presetButton(ID_PRESET_RENAME));
        EXPECT_EQ(answerer.dialogsSeen, 1);
        EXPECT_TRUE(answerer.boxes.empty());
    }
    EXPECT_EQ(FilesIn(own_), (std::vector<std::string>{"New.ini", "Other.ini"}));
    // Byte for byte the old file, its comment line included.
    EXPECT_EQ(Bytes(Own("New.ini")), old);
    EXPECT_EQ(Panel().selectedPreset(), QStringLiteral("New"));
    // "other" differs from the existing Other only in case, which counts as the same name, so the
    // rename is refused.
    EXPECT_TRUE(frame_->RenamePreset(QStringLiteral("New"), QStringLiteral("other"))
                    .contains(QStringLiteral("exists already")));
    EXPECT_EQ(Bytes(Own("Other.ini")), "[Filter]\nIterations=6\n");

    // Delete asks; No keeps the file.
    for (const QMessageBox::StandardButton reply : {QMessageBox::No, QMessageBox::Yes}) {
        // No runs first and leaves the file for the second pass, where Yes deletes it. The preset
        // is selected again each time, so neither pass relies on the selection left by the other.
        ModalAnswerer answerer;
        answerer.reply = reply;
        Panel().SelectPreset(QStringLiteral("New"));
        Click(Panel().presetButton(ID_PRESET_DELETE));
        ASSERT_EQ(answerer.boxes.size(), 1u);
        EXPECT_TRUE(answerer.boxes[0].text.startsWith(QStringLiteral("Delete the preset \"New\"?")));
        EXPECT_EQ(fs::exists(Own("New.ini")), reply == QMessageBox::No);
    }
    EXPECT_EQ(Listed(), (QStringList{"Factory (shipped)", "Other"}));

    // From the menu only your own are offered.
    {
        QStringList offered;
        ModalAnswerer answerer([&](QWidget* modal) {
            auto* input = qobject_cast<QInputDialog*>(modal);
            ASSERT_NE(input, nullptr);
            // The choices are noted and the dialog is then rejected, so Other must still exist
            // afterwards.
            offered = input->comboBoxItems();
            input->reject();
        });
        frame_->OnCommand(ID_PRESET_DELETE, CommandSource::Menu);
        EXPECT_EQ(offered, QStringList{QStringLiteral("Other")});
    }
    EXPECT_TRUE(fs::exists(Own("Other.ini")));

    // One of yours hides the shipped one of its name until it is deleted.
    Write(own_, "FACTORY", "[Filter]\nIterations=7\n");
    // Names match whatever their case, so the user's FACTORY takes the place of the shipped
    // Factory in the list.
    EXPECT_EQ(Listed(), (QStringList{"FACTORY", "Other"}));
    // The name is spelled as the shipped file has it, yet the user's own preset is found first and
    // deleted, which brings the shipped one back. Called directly, this does not go through the
    // question that the button asks.
    EXPECT_EQ(frame_->DeletePreset(QStringLiteral("Factory")), QString());
    EXPECT_EQ(Listed(), (QStringList{"Factory (shipped)", "Other"}));
}

TEST_F(PresetTest, ImportRefusesBadFilesWithTheLineAndReasonAndExportReadsBack)
{
    const QString in = Fresh(QStringLiteral("presets-in"));
    const struct {
        const char* file;
        const char* text;
        const char* message; // after the file's path
    } bad[] = {
        {"syntax.ini", "[Filter]\nTimeStep 4\n", ":2: expected KEY=VALUE"},
        {"unknown.ini", "[Filter]\nIterations=2\nSpeed=3\n", ":3: unknown key 'Speed' in [Filter]"},
        {"range.ini", "[Filter]\n\nThreshold=300\n", ":3: Threshold must be between 1 and 255, got '300'"},
        {"type.ini", "[Filter]\nIterations=many\n", ":2: Iterations must be an integer, got 'many'"},
        {"twice.ini", "[Filter]\nIterations=2\nIterations=3\n", ":3: the key 'Iterations' is given twice"},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.file);
        const QString path = in + QLatin1Char('/') + QLatin1String(row.file);
        std::ofstream(LocalPath(path), std::ios::binary) << row.text;
        const QString error = frame_->ImportPresetFile(path);
        // The message must begin with the full path of the file given, followed directly by the
        // line number and the reason.
        EXPECT_TRUE(error.startsWith(path + QLatin1String(row.message))) << error.toStdString();
    }
    // Through the menu, the message box says the same.
    {
        const QString path = in + QStringLiteral("/range.ini");
        ModalAnswerer answerer(Answer(path));
        frame_->OnCommand(ID_PRESET_IMPORT, CommandSource::Menu);
        ASSERT_EQ(answerer.boxes.size(), 1u);
        EXPECT_TRUE(answerer.boxes[0].text.startsWith(path + QStringLiteral(":3: Threshold must be")))
            << answerer.boxes[0].text.toStdString();
    }
    EXPECT_TRUE(FilesIn(own_).empty()) << "no bad file was taken in";

    // A good file joins your presets under its own name; exported, it reads back the same.
    const QString grain = in + QStringLiteral("/Grain.ini");
    // Written through a temporary stream, so the file is closed before the import reads it.
    std::ofstream(LocalPath(grain), std::ios::binary)
        << "[Filter]\nSensitivity=0.25\nMonochrome=on\n[Mask]\nKind=saturation\nRange=0.1:0.6:0.05\n";
    ASSERT_EQ(frame_->ImportPresetFile(grain), QString());
    EXPECT_EQ(Listed(), QStringList{QStringLiteral("Grain")});
    EXPECT_EQ(Panel().selectedPreset(), QStringLiteral("Grain"));
    Preset source, imported, exported;
    PresetError error;
    ASSERT_TRUE(ReadPreset(LocalPath(grain), source, error));
    ASSERT_TRUE(ReadPreset(Own("Grain.ini"), imported, error)) << error.Message();
    // Compares whole presets, with the name and the mask rule included.
    EXPECT_EQ(imported, source);
    const QString out = Fresh(QStringLiteral("presets-out")) + QStringLiteral("/copy.ini");
    // The preset is found under "grain" although its file is Grain.ini.
    ASSERT_EQ(frame_->ExportPreset(QStringLiteral("grain"), out), QString());
    ASSERT_TRUE(ReadPreset(LocalPath(out), exported, error)) << error.Message();
    // The name follows the file, here copy.ini, so it is made equal before the rest is compared.
    exported.name = source.name;
    EXPECT_EQ(exported, source);
    // The target is the preset's own file, and a text that is not empty means the export was
    // refused.
    EXPECT_FALSE(
        frame_->ExportPreset(QStringLiteral("Grain"), QString::fromStdString(Own("Grain.ini").string())).isEmpty())
        << "a preset is not written over its own file";

    // Importing it again asks before replacing yours; No keeps it.
    std::ofstream(LocalPath(grain), std::ios::binary) << "[Filter]\nIterations=4\n";
    {
        ModalAnswerer answerer(Answer(grain));
        // The source file now holds different values, so if No replaced the preset after all, the
        // last comparison would fail.
        answerer.reply = QMessageBox::No;
        frame_->OnCommand(ID_PRESET_IMPORT, CommandSource::Menu);
        ASSERT_EQ(answerer.boxes.size(), 1u);
        EXPECT_TRUE(answerer.boxes[0].text.startsWith(QStringLiteral("Replace your preset \"Grain\"")));
    }
    ASSERT_TRUE(ReadPreset(Own("Grain.ini"), imported, error));
    EXPECT_EQ(imported, source);
}

} // namespace
} // namespace sorvane
