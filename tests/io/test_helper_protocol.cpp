// The messages of the format helper's wire (io/HelperMessages.h): each one
// read back as it was written, every field of it, and a body cut short, one
// byte too long or holding a value the message cannot hold refused.
#include "io/HelperMessages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace sorvane;
using namespace sorvane::formats;
using namespace sorvane::formats::wire;

PictureFormat SomeFormat()
{
    PictureFormat f;
    f.format = "tiff";
    f.depth = SampleDepth::Half;
    f.channels = 4;
    f.orientation = 6;
    f.frames = 2;
    f.associatedAlpha = true;
    return f;
}

PictureMetadata SomeMetadata()
{
    PictureMetadata m;
    m.exif = std::string("Exif\0\0MM", 8);
    m.xmp = "<x:xmpmeta/>";
    m.iptc = "\x1c\x02\x05";
    m.icc = std::string(300, '\x7f');
    m.jpegSegments = "\xff\xfe\x00\x04hi";
    m.jpegTrailer = "\xff\xd8\xff\xd9";
    m.attributes = {{"XResolution", 'f', "300"}, {"compression", 's', "lzw"}};
    return m;
}

StripLayout SomeLayout()
{
    StripLayout l;
    l.depth = SampleDepth::UInt16;
    l.channels = 2;
    l.storedW = 640;
    l.storedH = 480;
    l.orientation = 8;
    l.dividesAlpha = true;
    return l;
}

// One message with a value in every field unlike its default, and the
// ways to write it and to read a body back as the same kind of message.
struct Case {
    const char* name;
    Kind kind;
    std::string body;
    std::function<bool(const std::string&)> readsBackTheSame;
};

template <typename Message>
Case Row(const char* name, const Message& m)
{
    return {name, Message::kKind, Encoded(m), [m](const std::string& body) {
                Message back;
                return Decode(body, back) && back == m && Encoded(back) == Encoded(m);
            }};
}

std::vector<Case> EveryMessage()
{
    HelloMsg hello;
    hello.wireVersion = kWireVersion;
    hello.loaded = true;
    hello.why = "not loaded: none";

    FormatListMsg list;
    list.formats = {{"png", {"png"}, true, true}, {"openexr", {"exr", "sxr", "mxr"}, true, false}};

    StripMsg strip{1, std::uint64_t(9) << 20, SomeLayout(), 17, 33};

    ReadReplyMsg readReply;
    readReply.outcome = kDone;
    readReply.status = picture::TooLarge;
    readReply.file = "/pictures/a b.tif";
    readReply.reason = "too large";
    readReply.format = SomeFormat();
    readReply.metadata = SomeMetadata();

    EncodeMsg encode;
    encode.format = "jpeg";
    encode.depth = SampleDepth::UInt16;
    encode.source = SomeFormat();
    encode.metadata = SomeMetadata();
    encode.jpegQuality = 93;
    encode.webpQuality = 61;
    encode.tiffCompression = "packbits";
    encode.pngLevel = 3;
    encode.width = 4000;
    encode.height = 3000;
    encode.withAlpha = true;
    encode.bytePlanes = 0b101;
    encode.planeAt[1] = 12001280;
    encode.planeAt[2] = 60002304;
    encode.planeAt[3] = 72003584;
    encode.totalBytes = 72003584 + 48001024;
    encode.cachedPlaneBytes = 123456789;

    return {
        Row("hello", hello),
        Row("accepted", AcceptedMsg{}),
        Row("out of memory", OutOfMemoryMsg{}),
        Row("list formats", ListFormatsMsg{}),
        Row("format list", list),
        Row("recognise", RecogniseMsg{"/pictures/é.png", "png"}),
        Row("recognised", RecognisedMsg{"jpeg2000"}),
        Row("read", ReadMsg{"/pictures/a.exr", "openexr", 12, std::uint64_t(5) << 30}),
        Row("size known", SizeKnownMsg{6000, 4000}),
        Row("strip", strip),
        Row("strip done", StripDoneMsg{1}),
        Row("read reply", readReply),
        Row("encode", encode),
        Row("encode reply", EncodeReplyMsg{kOutOfMemory, "out of memory"}),
        Row("session", SessionMsg{}),
        Row("session started", SessionStartedMsg{kWireVersion, 4242}),
    };
}

TEST(HelperProtocol, EveryMessageReadsBackAsWrittenAndNoOtherBodyPasses)
{
    for (const Case& c : EveryMessage()) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.readsBackTheSame(c.body));
        // A body cut anywhere, or with a byte more, is another message: refused.
        for (std::size_t n = 0; n < c.body.size(); ++n)
            ASSERT_FALSE(c.readsBackTheSame(c.body.substr(0, n))) << "cut to " << n << " bytes";
        EXPECT_FALSE(c.readsBackTheSame(c.body + '\0'));
    }
}

TEST(HelperProtocol, ValuesNoMessageHoldsAreRefused)
{
    struct Bad {
        const char* name;
        std::string body;
        std::function<bool(const std::string&)> decodes;
    };
    const auto as = [](auto message) {
        return [message](const std::string& body) mutable { return Decode(body, message); };
    };
    const auto outcome = [](std::uint32_t value, std::string rest) {
        Writer w;
        w.U32(value);
        return w.body() + rest;
    };
    // The bodies of real messages with their first field changed.
    const std::string readReplyRest = Encoded(ReadReplyMsg{}).substr(4);
    const std::string encodeReplyRest = Encoded(EncodeReplyMsg{}).substr(4);
    const std::string stripRest = Encoded(StripMsg{}).substr(4);
    Writer longList, longExtensions, longText;
    longList.U64(FormatListMsg::kMostEntries + 1);
    longExtensions.U64(1);
    longExtensions.Text("png");
    longExtensions.U64(FormatListMsg::kMostEntries + 1);
    longText.U64(std::uint64_t(1) << 62); // a text far longer than the body
    longText.Text("");
    const std::vector<Bad> bad = {
        {"read reply outcome 3", outcome(3, readReplyRest), as(ReadReplyMsg{})},
        {"read reply outcome 7", outcome(7, readReplyRest), as(ReadReplyMsg{})},
        {"encode reply outcome 3", outcome(3, encodeReplyRest), as(EncodeReplyMsg{})},
        {"strip in half 2", outcome(2, stripRest), as(StripMsg{})},
        {"strip done of half 2", outcome(2, ""), as(StripDoneMsg{})},
        {"more formats than any module has", longList.body(), as(FormatListMsg{})},
        {"more extensions than any format has", longExtensions.body(), as(FormatListMsg{})},
        {"a text longer than the body", longText.body(), as(RecognisedMsg{})},
    };
    for (const Bad& b : bad)
        EXPECT_FALSE(b.decodes(b.body)) << b.name;
    // The outcomes the replies do hold.
    for (std::uint32_t o = kRefused; o <= kLastOutcome; ++o) {
        EXPECT_TRUE(as(ReadReplyMsg{})(outcome(o, readReplyRest))) << o;
        EXPECT_TRUE(as(EncodeReplyMsg{})(outcome(o, encodeReplyRest))) << o;
    }
}

TEST(HelperProtocol, TheHelloCarriesTheWiresOwnVersionFirst)
{
    // Whatever else a hello of another build holds, its first field says
    // which layout it speaks.
    HelloMsg hello;
    const std::string body = Encoded(hello);
    Reader r(body);
    EXPECT_EQ(r.U32(), kWireVersion);
    EXPECT_NE(kWireVersion, kInterfaceVersion);
}

} // namespace
