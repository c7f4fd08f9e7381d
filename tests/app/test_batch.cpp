// File > Batch...: the dialog runs the batch tool's own code off the interface thread, can be
// cancelled without leaving a half-written output, and writes the command line that does the same.

#include "BatchDlg.h"
#include "GuiTestSupport.h"
#include "MainFrame.h"
#include "Settings.h"
#include "io/Bmp.h"
#include "io/PictureFile.h"
#include "state/Mask.h"
#include "state/Preset.h"

#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using test::WaitUntil;

// The name goes through QFile::encodeName so that the standard library opens a file by the same
// bytes Qt uses for it.
fs::path Local(const QString& path)
{
    return fs::path(QFile::encodeName(path).toStdString());
}

// Empties the folder left by an earlier run before making it again. An old output would otherwise
// be skipped as existing, or be counted by Contents(). Two calls with one name in the same test
// would wipe what the first had gathered.
QString Fresh(const QString& name)
{
    const QString path = test::ScratchDir() + QLatin1Char('/') + name;
    QDir(path).removeRecursively();
    EXPECT_TRUE(QDir().mkpath(path));
    return path;
}

// `count` noisy pictures (sizes differ, so that no two outputs are alike)
// and one file with a picture's name that is no picture.
void WritePictures(const QString& folder, int count, int side)
{
    // Picture i is side + i wide and side - i high, so count must not exceed side, or a height
    // falls to zero. With side 240 and count 8 the last one is 247 x 233.
    for (int i = 0; i < count; ++i) {
        FloatPlane r, g, b;
        test::PatternPlanes(side + i, side - i, true, r, g, b);
        ASSERT_TRUE(WriteBmp(Local(folder + QStringLiteral("/p%1.bmp").arg(i)), r, g, b));
    }
    // Because of this file a full run over the folder ends with exit status 1 and counts one
    // picture more than `count`. The stream is a temporary, so it is flushed and closed at the end
    // of the statement, before a run can read the folder.
    std::ofstream(Local(folder + QStringLiteral("/broken.bmp"))) << "BM this is no picture";
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> Contents(const QString& folder)
{
    // The map sorts by file name, so two folders can be compared with == although the directory
    // iterator's order is unspecified.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(Local(folder))) {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

// What a finished child process leaves to compare with the dialog: its exit code, and its standard
// error, where the line about a failed picture is looked up.
struct ToolRun {
    int status = -1;
    QString err;
};

// Passes the arguments as a list, with no shell between, so names with spaces need no quoting
// here. The child inherits this process's environment, and with it the folder where user presets
// are looked up.
ToolRun RunTool(const QStringList& args)
{
    QProcess tool;
    tool.start(QStringLiteral(SORVANE_BATCH_TOOL), args);
    EXPECT_TRUE(tool.waitForFinished(120000));
    return {tool.exitCode(), QString::fromLocal8Bit(tool.readAllStandardError())};
}

// A shell line run with the tool found by its name on PATH.
ToolRun RunShell(const QString& line)
{
    QProcess shell;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The tool's own folder goes in front, so this build is found before an installed one of the
    // same name.
    env.insert(QStringLiteral("PATH"), QFileInfo(QStringLiteral(SORVANE_BATCH_TOOL)).absolutePath() +
                                           QStringLiteral(":") + env.value(QStringLiteral("PATH")));
    shell.setProcessEnvironment(env);
    // The shell does the splitting, unquoting and expanding, so a line whose quoting is wrong runs
    // with other arguments than the dialog meant.
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), line});
    EXPECT_TRUE(shell.waitForFinished(120000));
    return {shell.exitCode(), QString::fromLocal8Bit(shell.readAllStandardError())};
}

// Gives the first line that contains the name, or an empty string. Two reports that both lack the
// name would therefore compare equal, so a caller has to check one result for content as well.
QString FailureLine(const QString& report, const QString& name)
{
    for (const QString& line : report.split(QLatin1Char('\n')))
        if (line.contains(name))
            return line;
    return {};
}

// Settings are cleared before each test, so that fields remembered by one dialog cannot change the
// values of the next.
class BatchDialogTest : public ::testing::Test {
protected:
    void SetUp() override { test::ClearSettings(); }
    // False means the run outlasted the limit. The tests assert the result, because the report,
    // the exit status and the output folder are final only after the end.
    bool WaitForEnd(CBatchDlg& dialog)
    {
        return WaitUntil([&] { return !dialog.IsRunning(); }, 120000);
    }
};

// Takes one dialog through three runs over the same folders: cancelled by the button, cancelled by
// Escape, and finished. The outputs are then held against those of the tool, which ran on the same
// input into a folder of its own.
TEST_F(BatchDialogTest, CancelledHalfwayKeepsWholeOutputsThenRunsToTheEndAsTheToolDoes)
{
    const QString in = Fresh(QStringLiteral("batch-in")), out = Fresh(QStringLiteral("batch-out")),
                  ref = Fresh(QStringLiteral("batch-ref"));
    constexpr int kPictures = 8;
    WritePictures(in, kPictures, 240);
    FilterSettings values;
    // Gives each picture enough work that the cancel can arrive while others are still waiting; a
    // batch that finished first would fail the size check further down.
    values.iterations = 80;
    // The dialog gets its values through a function that refers to the local variable, so `values`
    // is declared first and outlives the dialog.
    CBatchDlg dialog(
        nullptr, [&] { return values; }, 95);
    dialog.AddInputs({in});
    dialog.outputDirEdit()->setText(out);
    dialog.show();

    ASSERT_TRUE(dialog.Start());
    EXPECT_TRUE(dialog.IsRunning());
    EXPECT_FALSE(dialog.startButton()->isEnabled());
    // Three of nine inputs are done at this point. One of them may be the broken file, which
    // leaves at least two whole outputs for the check on `partial`.
    ASSERT_TRUE(WaitUntil([&] { return dialog.progressBar()->value() >= 3; }, 60000));
    EXPECT_EQ(dialog.progressBar()->maximum(), kPictures + 1);
    EXPECT_TRUE(dialog.statusLabel()->text().contains(QStringLiteral("left")))
        << dialog.statusLabel()->text().toStdString();
    dialog.cancelButton()->click();
    ASSERT_TRUE(WaitForEnd(dialog));
    EXPECT_EQ(dialog.exitStatus(), 1);
    EXPECT_TRUE(dialog.startButton()->isEnabled());
    const QString cancelled = dialog.reportText()->toPlainText();
    EXPECT_TRUE(cancelled.contains(QStringLiteral(" cancelled, "))) << cancelled.toStdString();

    // Closing during a run cancels it too; the dialog goes once it has ended.
    ASSERT_TRUE(dialog.Start());
    // IsRunning() is part of the condition so that Escape meets a run in progress; on an idle
    // dialog it would test plain closing.
    ASSERT_TRUE(WaitUntil([&] { return dialog.progressBar()->value() >= 1 && dialog.IsRunning(); }, 60000));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible()) << "hidden while pictures are still being written";
    ASSERT_TRUE(WaitForEnd(dialog));
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_TRUE(dialog.reportText()->toPlainText().contains(QStringLiteral(" cancelled, ")));
    // The cancelled run ended with the dialog hidden, so it is shown again for the third run.
    dialog.show();

    // The tool on the same folder with the same values.
    const ToolRun tool = RunTool({QStringLiteral("--output-dir"), ref, QStringLiteral("--iterations"),
                                  QStringLiteral("80"), QStringLiteral("--no-progress"), in});
    // Status 1 comes from broken.bmp; the other eight pictures are still written.
    EXPECT_EQ(tool.status, 1) << tool.err.toStdString();
    const auto expected = Contents(ref);
    ASSERT_EQ(expected.size(), std::size_t(kPictures));

    // What the cancelled run left: whole outputs, each the tool's, and no
    // temporary beside them.
    const auto partial = Contents(out);
    // Between two and seven outputs may be there. Eight would mean that neither cancel stopped
    // anything, and the third run would have nothing left to write.
    EXPECT_GE(partial.size(), 2u);
    EXPECT_LT(partial.size(), std::size_t(kPictures));
    for (const auto& [name, bytes] : partial) {
        // A leftover temporary has a name the tool's folder does not know and is caught here. The
        // check is an ASSERT because at() on the next line throws for an unknown name.
        ASSERT_TRUE(expected.count(name)) << "unexpected file " << name;
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print the bytes of both pictures on a
        // mismatch.
        EXPECT_TRUE(expected.at(name) == bytes) << name << " differs from the tool's";
    }

    // Run again to the end: the outputs there are skipped, the rest written.
    ASSERT_TRUE(dialog.Start());
    ASSERT_TRUE(WaitForEnd(dialog));
    EXPECT_EQ(dialog.exitStatus(), 1);
    // Skipped and failed pictures advance the bar too, so it ends at nine although fewer were
    // written.
    EXPECT_EQ(dialog.progressBar()->value(), kPictures + 1);
    EXPECT_TRUE(Contents(out) == expected);
    const QString report = dialog.reportText()->toPlainText();
    // If the cancelled runs left five outputs, this reads "9 pictures: 3 written, 5 skipped
    // (output exists), 1 failed, ". It breaks off there, and what follows in the report is not
    // compared.
    const QString summary =
        QStringLiteral("sorvane-batch: %1 pictures: %2 written, %3 skipped (output exists), 1 failed, ")
            .arg(kPictures + 1)
            .arg(kPictures - int(partial.size()))
            .arg(partial.size());
    // Section -1 is the text after the last line break, so the summary has to be the last line
    // with no break behind it.
    EXPECT_TRUE(report.section(QLatin1Char('\n'), -1).startsWith(summary)) << report.toStdString();
    // The broken file reported with its reason, in the tool's words.
    const QString failure = FailureLine(report, QStringLiteral("broken.bmp"));
    EXPECT_FALSE(failure.isEmpty()) << report.toStdString();
    EXPECT_EQ(failure, FailureLine(tool.err, QStringLiteral("broken.bmp")));
    EXPECT_TRUE(dialog.statusLabel()->text().startsWith(summary)) << dialog.statusLabel()->text().toStdString();
}

// Runs the batch in the dialog, then lets a shell run the line the dialog wrote, into another
// folder. The line is right when both folders hold the same names and bytes, which covers quoting,
// number formatting and the choice of options together.
TEST_F(BatchDialogTest, TheCommandLineItWritesGivesTheSameOutputsThroughTheTool)
{
    // Names the shell would split or expand, and values that are not the defaults.
    const QString in = Fresh(QStringLiteral("batch in $x")), out = Fresh(QStringLiteral("batch out 'a'")),
                  ref = Fresh(QStringLiteral("batch ref"));
    WritePictures(in, 3, 48);
    FilterSettings values;
    values.iterations = 7;
    // The line must write the floats with enough digits to read back as the same values, because
    // the outputs are compared byte for byte.
    values.timeStep = 0.1f + 0.2f;
    values.isotropy = 3.3f;
    values.threshold = 17.5f;
    // Negating the constant keeps this value off the default even if the default changes.
    values.spaceControl = !kDefaultSpaceControl;
    values.monochrome = 1;
    CBatchDlg dialog(
        nullptr, [&] { return values; }, 95);
    dialog.AddInputs({in});
    dialog.outputDirEdit()->setText(out);
    // Unquoted, the space would cut the suffix in two and the star could expand to file names.
    dialog.suffixEdit()->setText(QStringLiteral(" done*"));
    // JPEG with its quality where the format module writes it, else BMP.
    const int jpeg = dialog.formatCombo()->findData(QStringLiteral("jpg"));
    dialog.formatCombo()->setCurrentIndex(jpeg >= 0 ? jpeg : dialog.formatCombo()->findData(QStringLiteral("bmp")));
    dialog.qualitySpin()->setValue(61);
    // The enum value serves as the index, so the entries of the combo box must stand in the order
    // of MaskKind.
    dialog.maskCombo()->setCurrentIndex(int(MaskKind::Luminance));
    dialog.maskRangeEdit()->setText(QStringLiteral("0.2:0.7:0.1"));
    dialog.jobsSpin()->setValue(2);

    ASSERT_TRUE(dialog.Start()) << dialog.statusLabel()->text().toStdString();
    ASSERT_TRUE(WaitForEnd(dialog));
    EXPECT_EQ(dialog.exitStatus(), 1) << dialog.reportText()->toPlainText().toStdString();
    const auto written = Contents(out);
    EXPECT_EQ(written.size(), 3u);

    // Nothing but the output folder changes before the line is read. The new folder is empty, so
    // the tool cannot skip a picture because its output exists.
    dialog.outputDirEdit()->setText(ref);
    const QString line = dialog.commandLineEdit()->text();
    EXPECT_TRUE(line.startsWith(QStringLiteral("sorvane-batch "))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("--mask-luminance 0.2:0.7:0.1"))) << line.toStdString();
    // Expected whichever format was chosen above, so the quality must stand in the line even when
    // the outputs are BMP.
    EXPECT_TRUE(line.contains(QStringLiteral("--jpeg-quality 61"))) << line.toStdString();
    const ToolRun tool = RunShell(line);
    EXPECT_EQ(tool.status, 1) << tool.err.toStdString();
    EXPECT_TRUE(Contents(ref) == written) << line.toStdString();
    // Copy puts the same line on the clipboard.
    EXPECT_EQ(dialog.CommandLine(), line);
}

// A preset counts over the tool's defaults, not over the window's values,
// and brings its mask rule: the run and the line give what --preset does.
TEST_F(BatchDialogTest, APresetGivesWhatThePresetOptionOfTheToolGives)
{
    const QString in = Fresh(QStringLiteral("batch-preset-in")), out = Fresh(QStringLiteral("batch-preset-out")),
                  ref = Fresh(QStringLiteral("batch-preset-ref"));
    WritePictures(in, 2, 40);
    // Built from the same environment variables the child process inherits, so the tool can find
    // the preset by its bare name.
    const fs::path folder = UserPresetFolder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    Preset preset;
    // Time step, iterations and mask are set; isotropy is left alone, so that its value in the
    // line shows where unset fields come from.
    preset.Float(kTimeStep) = 0.5f;
    preset.iterations = 4;
    preset.mask = MaskRule{MaskKind::Saturation, MaskRange{0.1, 0.6, 0.05}};
    fs::create_directories(folder);
    // WritePreset returns an error text, and an empty one means success.
    ASSERT_EQ(WritePreset(folder / "Test grain.ini", preset), "");

    FilterSettings window;
    // Neither 99 nor 50 may reach the run: the line has to show 4 iterations from the preset and
    // an isotropy of 2 from the defaults.
    window.iterations = 99;
    window.isotropy = 50.0f;
    CBatchDlg dialog(
        nullptr, [&] { return window; }, 95);
    dialog.AddInputs({in});
    dialog.outputDirEdit()->setText(out);
    const int index = dialog.settingsCombo()->findText(QStringLiteral("Test grain"));
    ASSERT_GE(index, 0);
    dialog.settingsCombo()->setCurrentIndex(index);
    // Choosing the preset must also fill the mask fields, which show the rule as the text the
    // command line takes.
    EXPECT_EQ(dialog.maskCombo()->currentIndex(), int(MaskKind::Saturation));
    EXPECT_EQ(dialog.maskRangeEdit()->text(), QStringLiteral("0.1:0.6:0.05"));
    const QString line = dialog.commandLineEdit()->text();
    // The space at the end of a part keeps a longer number from matching, such as 40 for 4
    // iterations or 2.5 for an isotropy of 2.
    for (const char* part : {"--iterations 4 ", "--time-step 0.5 ", "--isotropy 2 ", "--mask-saturation 0.1:0.6:0.05"})
        EXPECT_TRUE(line.contains(QString::fromLatin1(part))) << part << " in " << line.toStdString();

    ASSERT_TRUE(dialog.Start()) << dialog.statusLabel()->text().toStdString();
    ASSERT_TRUE(WaitForEnd(dialog));
    const ToolRun tool = RunTool({QStringLiteral("--output-dir"), ref, QStringLiteral("--preset"),
                                  QStringLiteral("Test grain"), QStringLiteral("--no-progress"), in});
    EXPECT_EQ(tool.status, 1) << tool.err.toStdString();
    // The count is checked on its own, since two empty folders would pass the comparison below.
    EXPECT_EQ(Contents(out).size(), 2u);
    EXPECT_TRUE(Contents(out) == Contents(ref));
}

// A mask picture goes into the run and into the line, times the mask rule;
// a picture of another size fails alone, in the tool's words.
TEST_F(BatchDialogTest, AMaskPictureIsUsedByTheRunAndWrittenIntoTheCommandLine)
{
    const QString in = Fresh(QStringLiteral("batch-mask-in")), out = Fresh(QStringLiteral("batch-mask-out")),
                  ref = Fresh(QStringLiteral("batch-mask-ref")), plain = Fresh(QStringLiteral("batch-mask-plain"));
    // Two pictures fit the 40 x 30 mask made below, and the third is one column too wide.
    for (const auto& [name, w] : {std::pair{"a.bmp", 40}, std::pair{"b.bmp", 40}, std::pair{"wide.bmp", 41}}) {
        FloatPlane r, g, b;
        test::PatternPlanes(w, 30, true, r, g, b);
        ASSERT_TRUE(WriteBmp(Local(in + QLatin1Char('/') + QLatin1String(name)), r, g, b));
    }
    // The left half as loaded, the right half filtered.
    FloatPlane mask;
    mask.Resize({40, 30});
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            mask.at(x, y) = x < 20 ? 0.0f : 1.0f;
    // The mask gets a folder of its own, because inside the input folder it would be taken for one
    // more picture of the batch. The spaces in its path force the written line to quote it.
    const QString maskFile = Fresh(QStringLiteral("batch mask")) + QStringLiteral("/left out.png");
    ASSERT_EQ(SaveMask(Local(maskFile), mask), "");

    FilterSettings values;
    values.iterations = 5;
    CBatchDlg dialog(
        nullptr, [&] { return values; }, 95);
    dialog.AddInputs({in});
    dialog.outputDirEdit()->setText(out);
    // With BMP chosen, the output names are known and can be looked up as a_diffused.bmp below.
    dialog.formatCombo()->setCurrentIndex(dialog.formatCombo()->findData(QStringLiteral("bmp")));
    dialog.maskCombo()->setCurrentIndex(int(MaskKind::Luminance));
    dialog.maskRangeEdit()->setText(QStringLiteral("0.1:1:0.2"));
    dialog.maskFileEdit()->setText(maskFile);
    ASSERT_TRUE(dialog.Start()) << dialog.statusLabel()->text().toStdString();
    ASSERT_TRUE(WaitForEnd(dialog));
    EXPECT_EQ(dialog.exitStatus(), 1);
    const QString failure = FailureLine(dialog.reportText()->toPlainText(), QStringLiteral("wide.bmp"));
    EXPECT_TRUE(failure.contains(QStringLiteral("the mask is 40x30, the picture 41x30"))) << failure.toStdString();
    const auto written = Contents(out);
    EXPECT_EQ(written.size(), 2u);

    dialog.outputDirEdit()->setText(ref);
    const QString line = dialog.commandLineEdit()->text();
    // The space after --mask tells this option from --mask-luminance, which is in the line as
    // well.
    EXPECT_TRUE(line.contains(QStringLiteral(" --mask '") + maskFile + QLatin1Char('\''))) << line.toStdString();
    const ToolRun tool = RunShell(line);
    EXPECT_EQ(tool.status, 1) << tool.err.toStdString();
    EXPECT_TRUE(Contents(ref) == written) << line.toStdString();

    // Without the picture the outputs differ: it was not just in the line.
    dialog.maskFileEdit()->clear();
    EXPECT_FALSE(dialog.commandLineEdit()->text().contains(QStringLiteral("--mask ")));
    // A fresh folder again, or the masked outputs would be skipped as existing and then compared
    // with themselves.
    dialog.outputDirEdit()->setText(plain);
    ASSERT_TRUE(dialog.Start());
    ASSERT_TRUE(WaitForEnd(dialog));
    const auto unmasked = Contents(plain);
    // Now wide.bmp is written too, as no mask is left that its size could contradict. The ASSERT
    // also guards the at() calls below.
    ASSERT_EQ(unmasked.size(), 3u);
    EXPECT_NE(unmasked.at("a_diffused.bmp"), written.at("a_diffused.bmp"));
}

// Presets the window saves or deletes while the dialog is open show there.
TEST_F(BatchDialogTest, ThePresetListFollowsTheFolder)
{
    const fs::path folder = UserPresetFolder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    fs::create_directories(folder);
    // A file left by an aborted run would already be in the list when the dialog is built.
    // Removing a missing file is no error.
    fs::remove(folder / "Late.ini");
    CBatchDlg dialog(
        nullptr, [] { return FilterSettings{}; }, 95);
    EXPECT_EQ(dialog.settingsCombo()->findText(QStringLiteral("Late")), -1);
    Preset preset;
    preset.iterations = 6;
    preset.mask = MaskRule{MaskKind::Luminance, MaskRange{0.2, 0.9, 0.0}};
    ASSERT_EQ(WritePreset(folder / "Late.ini", preset), "");
    dialog.RefreshPresets();
    const int late = dialog.settingsCombo()->findText(QStringLiteral("Late"));
    // Greater than 0, not just found: entry 0 stands for the current settings, never for a preset.
    ASSERT_GT(late, 0);
    dialog.settingsCombo()->setCurrentIndex(late);
    EXPECT_EQ(dialog.maskCombo()->currentIndex(), int(MaskKind::Luminance));
    // Listed again, the choice and the mask fields the user may have changed stay.
    dialog.maskRangeEdit()->setText(QStringLiteral("0.3:0.8"));
    // The refresh has to find the chosen preset again by its name without applying it anew, or the
    // range would go back from 0.3:0.8 to the preset's own.
    dialog.RefreshPresets();
    EXPECT_EQ(dialog.settingsCombo()->currentText(), QStringLiteral("Late"));
    EXPECT_EQ(dialog.maskRangeEdit()->text(), QStringLiteral("0.3:0.8"));
    EXPECT_TRUE(dialog.commandLineEdit()->text().contains(QStringLiteral("--iterations 6 ")));
    // Deleted: the current settings, and the dialog says so.
    fs::remove(folder / "Late.ini");
    dialog.RefreshPresets();
    EXPECT_EQ(dialog.settingsCombo()->currentIndex(), 0);
    EXPECT_TRUE(dialog.statusLabel()->text().contains(QStringLiteral("\"Late\" is gone")));
    // With the preset gone, the values come from the function again. A default FilterSettings has
    // one iteration, so the line drops from 6 to 1.
    EXPECT_TRUE(dialog.commandLineEdit()->text().contains(QStringLiteral("--iterations 1 ")))
        << dialog.commandLineEdit()->text().toStdString();
}

// Pictures and folders dropped on the dialog join the list, once each.
TEST_F(BatchDialogTest, DroppedFilesJoinTheListOnce)
{
    const QString in = Fresh(QStringLiteral("batch-drop"));
    WritePictures(in, 2, 20);
    CBatchDlg dialog(
        nullptr, [] { return FilterSettings{}; }, 95);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // Listed beforehand, so that the drop brings one duplicate.
    dialog.AddInputs({in + QStringLiteral("/p0.bmp")});
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(in + QStringLiteral("/p0.bmp")),
                  QUrl::fromLocalFile(in + QStringLiteral("/p1.bmp")), QUrl::fromLocalFile(in),
                  QUrl(QStringLiteral("https://example.com/x.png"))});
    const QPoint at = dialog.rect().center();
    // The events keep a pointer to `data`. sendEvent delivers them before it returns, so the local
    // object lives long enough. The enter event goes first, as in a real drag.
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&dialog, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&dialog, &drop);
    QStringList listed;
    for (int i = 0; i < dialog.inputList()->count(); ++i)
        listed << dialog.inputList()->item(i)->text();
    // The duplicate and the web address are left out. The folder is listed as itself and is not
    // expanded, although both pictures lie in it.
    EXPECT_EQ(listed, (QStringList{in + QStringLiteral("/p0.bmp"), in + QStringLiteral("/p1.bmp"), in}));
}

TEST_F(BatchDialogTest, BadFieldsAreReportedAndNothingRuns)
{
    const QString out = Fresh(QStringLiteral("batch-bad"));
    CBatchDlg dialog(
        nullptr, [] { return FilterSettings{}; }, 95);
    // The rows build on each other, because one dialog serves them all: each step mends the fault
    // of the row before and adds its own. Reordering or removing a row changes which message the
    // later ones get.
    const struct {
        const char* what;
        std::function<void()> set;
        const char* message;
    } cases[] = {
        {"no input", [] {}, "Add the pictures"},
        {"no folder", [&] { dialog.AddInputs({out}); }, "Choose the output folder"},
        {"bad mask",
         [&] {
             dialog.outputDirEdit()->setText(out);
             dialog.maskCombo()->setCurrentIndex(int(MaskKind::Saturation));
             // The lower bound lies above the upper one, which the dialog must refuse before it
             // starts.
             dialog.maskRangeEdit()->setText(QStringLiteral("0.8:0.2"));
         },
         "Mask: "},
        {"mask picture missing",
         [&] {
             // With the kind set to None the reversed range no longer counts, though its text
             // stays in the field.
             dialog.maskCombo()->setCurrentIndex(int(MaskKind::None));
             dialog.maskFileEdit()->setText(out + QStringLiteral("/gone.png"));
         },
         "Mask picture: "},
        {"suffix with a slash",
         [&] {
             dialog.maskFileEdit()->clear();
             dialog.suffixEdit()->setText(QStringLiteral("a/b"));
         },
         "--suffix must not contain '/'"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        row.set();
        EXPECT_FALSE(dialog.Start());
        EXPECT_FALSE(dialog.IsRunning());
        EXPECT_TRUE(dialog.statusLabel()->text().contains(QString::fromLatin1(row.message)))
            << dialog.statusLabel()->text().toStdString();
    }
    // The folder is input and output at once, so an empty listing shows that no refused start left
    // a file in it.
    EXPECT_TRUE(Contents(out).empty());
}

TEST_F(BatchDialogTest, FileBatchLeavesTheWindowUsableWhileItRuns)
{
    const QString in = Fresh(QStringLiteral("batch-window-in")), out = Fresh(QStringLiteral("batch-window-out"));
    // Together with the 200 iterations below, these pictures must keep the batch busy until the
    // window has loaded one and has been closed twice.
    WritePictures(in, 8, 320);
    // The window deletes itself on closing, and the QPointer turns null at that moment. This is
    // how the test sees the end without touching a deleted object.
    QPointer<CMainFrame> frame = new CMainFrame;
    frame->setAttribute(Qt::WA_DeleteOnClose);
    QString error;
    ASSERT_TRUE(frame->OnCreate(&error)) << error.toStdString();
    frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.data()));
    // Set before the dialog opens, so that its first command line must already show 200.
    frame->image().SetIterations(200);
    frame->OnCommand(ID_FILE_BATCH, CommandSource::Menu);
    CBatchDlg* dialog = frame->batchDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->isModal());
    // The window's values are the run's.
    EXPECT_TRUE(dialog->commandLineEdit()->text().contains(QStringLiteral("--iterations 200")))
        << dialog->commandLineEdit()->text().toStdString();
    dialog->AddInputs({in});
    dialog->outputDirEdit()->setText(out);
    ASSERT_TRUE(dialog->Start());
    // Another picture is loaded and shown while the batch goes on.
    frame->OpenFile(in + QStringLiteral("/p1.bmp"));
    ASSERT_TRUE(WaitUntil([&] { return frame->image().CanFilter() && !frame->IsWorkingOnFile(); }, 60000));
    EXPECT_TRUE(dialog->IsRunning()) << "the batch ended before the window could be used";
    // Closing the window asks first; No leaves both going.
    {
        // The answerer must exist and have its reply before close(), because the question is asked
        // and answered inside that call.
        test::ModalAnswerer answerer;
        answerer.reply = QMessageBox::No;
        frame->close();
        ASSERT_EQ(answerer.boxes.size(), 1u);
        EXPECT_TRUE(answerer.boxes[0].text.startsWith(QStringLiteral("A batch is still running.")));
    }
    // Not deleted after No, so the frame and dialog pointers may still be used.
    ASSERT_FALSE(frame.isNull());
    EXPECT_TRUE(frame->isVisible());
    EXPECT_TRUE(dialog->IsRunning());
    // Yes cancels the batch; the window goes once the pictures in progress
    // are written: no temporary stays.
    {
        test::ModalAnswerer answerer;
        answerer.reply = QMessageBox::Yes;
        frame->close();
        EXPECT_EQ(answerer.boxes.size(), 1u);
    }
    // The window must not go before the batch has ended; by then the folder is complete and can be
    // listed.
    ASSERT_TRUE(WaitUntil([&] { return frame.isNull(); }, 60000));
    // The ending has 13 characters: in p1_diffused.bmp, 15 long, it is found at 2 = 15 - 13. A
    // temporary with another ending fails.
    for (const auto& [name, bytes] : Contents(out))
        EXPECT_EQ(name.find("_diffused.bmp"), name.size() - 13) << name;
}

} // namespace
} // namespace sorvane
