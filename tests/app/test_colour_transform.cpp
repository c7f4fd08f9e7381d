// The display's colour transform against LittleCMS's own.

#include "ColourTransform.h"
#include "TestProfiles.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

// Make returns null in two different cases, and the text in why tells them apart: it is empty when
// the pixels can be drawn as they are, and a sentence naming the side at fault when a profile
// cannot be used.
TEST(ColourTransform, NoneWhereNothingNeedsOrAllowsATransform)
{
    const struct {
        const char* name;
        std::string picture, monitor;
        const char* why; // empty: nothing to say
    } rows[] = {
        {"both sRGB", "", "", ""},
        {"an sRGB profile on an sRGB monitor: no byte changes", SrgbProfile(), SrgbProfile(), ""},
        {"the same wide-gamut profile on both sides", test::WideGamutProfile(), test::WideGamutProfile(), ""},
        {"damaged picture profile", "not a profile at all", "", "the picture's colour profile cannot be read"},
        {"grey picture profile", test::GreyProfile(), "", "the picture's colour profile is not an RGB profile"},
        {"damaged monitor profile", test::WideGamutProfile(), std::string(200, 'x'),
         "the monitor's colour profile cannot be read"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Starting from a non-empty text proves that Make clears the string when it has nothing to
        // say; left alone it would still read "stale" and fail those rows.
        std::string why = "stale";
        EXPECT_EQ(ColourTransform::Make(row.picture, row.monitor, &why), nullptr);
        EXPECT_EQ(why, row.why);
    }
}

TEST(ColourTransform, BytesMatchLittleCmsOverTheColourCube)
{
    const std::string p3 = test::WideGamutProfile();
    ASSERT_FALSE(p3.empty());
    const struct {
        const char* name;
        std::string picture, monitor;
    } rows[] = {
        {"wide gamut picture on an sRGB monitor", p3, ""},
        {"sRGB picture on a wide gamut monitor", "", p3},
        {"sRGB profile written out, on a wide gamut monitor", SrgbProfile(), p3},
    };
    std::vector<std::uint8_t> rgb, rgba;
    // Steps of 15 end exactly on 255 (17 * 15), so black, white and the pure primaries are
    // included: 18 values a channel, 5832 colours.
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 15)
            for (int b = 0; b < 256; b += 15) {
                rgb.insert(rgb.end(), {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)});
                // The alpha varies with the colour, for example 15 ^ 30 = 17, so a transform that
                // wrote a constant there would be noticed.
                rgba.insert(rgba.end(), {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b), std::uint8_t(r ^ g)});
            }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        const auto transform = ColourTransform::Make(row.picture, row.monitor, &why);
        ASSERT_NE(transform, nullptr) << why;
        std::vector<std::uint8_t> drawn = rgba;
        // Apply works in place and counts pixels, not bytes; rgba stays as the reference for the
        // alpha and for the count of changes.
        transform->Apply(drawn.data(), drawn.size() / 4);
        const std::vector<std::uint8_t> expected = test::LcmsTransform(row.picture, row.monitor, rgb);
        int changed = 0;
        for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(int(drawn[4 * i + c]), int(expected[3 * i + c]))
                    << "colour " << int(rgb[3 * i]) << "," << int(rgb[3 * i + 1]) << "," << int(rgb[3 * i + 2])
                    << " channel " << c;
            ASSERT_EQ(drawn[4 * i + 3], rgba[4 * i + 3]) << "alpha is kept";
            changed += drawn[4 * i] != rgba[4 * i] || drawn[4 * i + 1] != rgba[4 * i + 1];
        }
        // With 5832 colours more than 1458 must differ in red or green, so two transforms that
        // both did nothing could not pass.
        EXPECT_GT(changed, int(rgb.size() / 3 / 4)) << "the gamuts differ: many colours change";
    }
}

TEST(ColourTransform, AppliedCopyTransformsEveryLevelAndLeavesTheSourceAlone)
{
    FloatPlane display;
    // Three samples make a pixel, so this is a picture of 3 x 2 pixels.
    display.Resize(3 * 3, 2);
    for (std::size_t i = 0; i < display.count(); ++i)
        display.data[i] = float(i % 7) / 7.0f;
    const auto image = MakeDisplayImage(display, 2); // 2 x 2 tiles: several tiles, each with levels
    const DisplayImage before = *image;
    const auto transform = ColourTransform::Make(test::WideGamutProfile(), "");
    ASSERT_NE(transform, nullptr);
    const auto shown = transform->Applied(*image);
    ASSERT_EQ(shown->tiles.size(), image->tiles.size());
    for (std::size_t t = 0; t < image->tiles.size(); ++t) {
        ASSERT_EQ(shown->tiles[t].levels.size(), image->tiles[t].levels.size());
        for (std::size_t l = 0; l < image->tiles[t].levels.size(); ++l) {
            // Each level is expected to be its own source bytes sent through Apply, not a fresh
            // reduction of the transformed full-size level, which could round differently.
            DisplayBytes expected = image->tiles[t].levels[l].rgba;
            transform->Apply(expected.data(), expected.size() / 4);
            EXPECT_EQ(shown->tiles[t].levels[l].rgba, expected) << "tile " << t << " level " << l;
            EXPECT_EQ(image->tiles[t].levels[l].rgba, before.tiles[t].levels[l].rgba);
        }
    }
}

} // namespace
} // namespace sorvane
