// The batch tool's command line for the dialog's choice, and the values a preset gives.

#include "BatchDlg.h"
#include "LocalNames.h"

#include "state/ArgumentChecks.h"
#include "state/Preset.h"
#include "tools/BatchOptions.h"

#include <QStringList>

namespace sorvane {

namespace {

// A word the shell passes on as it is, without quotes.
bool ShellSafe(const QString& word)
{
    // An empty word would vanish from the joined line, so it has to be quoted: an empty suffix
    // appears as '' and still reaches the tool as an argument.
    if (word.isEmpty())
        return false;
    // A list of what may pass, not of what must be quoted: a character not named here, such as a
    // space, $, * or ~, gets the word quoted.
    for (QChar c : word)
        if (!(c.isLetterOrNumber() || QStringLiteral("_-+=./:,@%").contains(c)))
            return false;
    return true;
}

} // namespace

// Options come first, then "--", then the inputs. Both Start and the displayed shell line are
// built from this list, so a change here alters the two together.
std::vector<std::string> BatchArguments(const BatchChoice& choice, const FilterSettings& values)
{
    std::vector<std::string> args{"--output-dir", LocalName(choice.outputDir), "--suffix", choice.suffix.toStdString()};
    // No --format at all is how "same as each input" is expressed.
    if (!choice.format.isEmpty())
        args.insert(args.end(), {"--format", choice.format.toStdString()});
    args.insert(args.end(), {"--jpeg-quality", std::to_string(choice.jpegQuality)});
    if (choice.overwrite)
        args.push_back("--overwrite");
    args.insert(args.end(), {"--jobs", std::to_string(choice.jobs)});
    // Every value, in the shortest text that reads back to the same float.
    args.insert(args.end(), {"--iterations", std::to_string(values.iterations)});
    for (const FloatField& field : kFloatFields)
        args.insert(args.end(), {field.parameter->option, ShortestText(values.*field.member)});
    args.insert(args.end(), {"--space-control", values.spaceControl ? "on" : "off"});
    if (values.monochrome != 0)
        args.push_back("--monochrome");
    // MaskKind::None adds neither option. The mask picture below is independent of the rule, so a
    // line can carry both.
    if (choice.mask.kind == MaskKind::Luminance)
        args.insert(args.end(), {"--mask-luminance", MaskRangeText(choice.mask.range)});
    else if (choice.mask.kind == MaskKind::Saturation)
        args.insert(args.end(), {"--mask-saturation", MaskRangeText(choice.mask.range)});
    if (!choice.maskFile.isEmpty())
        args.insert(args.end(), {"--mask", LocalName(choice.maskFile)});
    // After "--" an input that starts with '-' is still an input.
    args.push_back("--");
    for (const QString& input : choice.inputs)
        args.push_back(LocalName(input));
    return args;
}

QString ShellCommandLine(const QString& program, const std::vector<std::string>& arguments)
{
    QStringList words{program};
    for (const std::string& argument : arguments)
        words.push_back(FromLocalName(argument));
    // Inside single quotes the shell expands nothing, but a single quote ends them. Each one is
    // therefore written as close, escaped quote, reopen: it's becomes 'it'\''s'.
    for (QString& word : words)
        if (!ShellSafe(word))
            word = QLatin1Char('\'') + QString(word).replace(QLatin1String("'"), QLatin1String("'\\''")) +
                   QLatin1Char('\'');
    return words.join(QLatin1Char(' '));
}

bool PresetValues(const std::string& name, FilterSettings& values, MaskRule& mask, QString& error)
{
    std::string notFound;
    const std::filesystem::path file = FindPreset(name, batch::DefaultPresetFolders(), notFound);
    // Both failure paths return before `values` and `mask` are assigned, so the caller's contents
    // survive a failed read.
    if (file.empty()) {
        error = QString::fromStdString(notFound);
        return false;
    }
    Preset preset;
    PresetError bad;
    if (!ReadPreset(file, preset, bad)) {
        error = QString::fromStdString(bad.Message());
        return false;
    }
    // ApplyPreset takes these two apart from the other values, so they start at their own defaults
    // here and are folded back into `values` afterwards.
    std::int32_t iterations = kDefaultIterations;
    bool monochrome = false;
    mask = MaskRule{};
    // The defaults, with what the preset sets over them.
    values = FilterSettings{};
    ApplyPreset(preset, values, iterations, monochrome, mask);
    values.iterations = iterations;
    values.monochrome = monochrome ? 1 : 0;
    return true;
}

} // namespace sorvane
