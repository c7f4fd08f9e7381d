// The encoded file after the codec: bytes written in place, blocks and segments added, read back.

#include "io/formats/WrittenFile.h"

#include "io/formats/JpegSegments.h"
#include "io/formats/MetadataBlocks.h"

#include <webp/mux.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvane::formats {
namespace {

// The size is taken once from fstat and then filled by positioned reads, so the descriptor's own
// offset neither matters nor moves. A file that ends before that size counts as a failure, while
// an empty one gives an empty string and success.
bool ReadAll(int fd, std::string& bytes)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    bytes.resize(std::size_t(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

// After the codec: the metadata blocks put in, and the file checked to read
// back as the picture written. An encoder that reports success but leaves
// an empty, short or unreadable file must not replace anything. On success,
// `why` carries the notes for the user (blocks the format could not hold).
bool FinishFile(int fd, const PictureMetadata& metadata, const Written& written, std::string& why)
{
    const std::string& format = written.format;
    std::string notes;
    if (!metadata.exif.empty() || !metadata.xmp.empty() || !metadata.iptc.empty()) {
        std::string bytes;
        if (!ReadAll(fd, bytes)) {
            why = "cannot read back the written file";
            return false;
        }
        const std::size_t before = bytes.size();
        const std::string original = bytes;
        if (!WriteMetadataBlocks(bytes, metadata, written.w, written.h, notes, why))
            return false;
        if (bytes != original || bytes.size() != before) {
            // Cut to nothing first, since a shorter result would leave the old tail behind it: 900
            // bytes over 1000 would end in 100 stale ones.
            if (::ftruncate(fd, 0) != 0) {
                why = std::strerror(errno);
                return false;
            }
            if (!WriteFrom(fd, bytes.data(), bytes.size(), why))
                return false;
        }
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0) {
        why = "the " + format + " writer produced an empty file";
        return false;
    }
    if (!ReadsBackAsWritten(fd, written, why))
        return false;
    // Set even when there are no notes, so a successful call leaves no earlier text in it.
    why = notes;
    return true;
}

} // namespace

// pwrite may take fewer bytes than offered, so the loop goes on from where it stopped: of 10 bytes
// for offset 100, if 4 are taken, the next call offers 6 at 104. A size of 0 succeeds without a
// call.
bool WriteAt(int fd, const char* data, std::size_t size, std::uint64_t at, std::string& why)
{
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, off_t(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so EIO stands in; without this exit the loop could repeat
        // the same call without end.
        if (n <= 0) {
            why = std::strerror(n < 0 ? errno : EIO);
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

bool WriteFrom(int fd, const char* data, std::size_t size, std::string& why)
{
    return WriteAt(fd, data, size, 0, why);
}

bool HoldsIccProfile(const std::string& format)
{
    return format == "jpeg" || format == "png" || format == "tiff" || format == "webp";
}

// Segments and the WebP profile go in before FinishFile, so that its read-back check sees the
// final bytes. r.metadata must not be null, even for a picture without metadata.
bool FinishWithSegments(int fd, const EncodeRequest& r, const Written& written, std::string& why)
{
    const std::string& format = written.format;
    std::string notes;
    const PictureMetadata& metadata = *r.metadata;
    if (format == "jpeg" || (format == "webp" && !metadata.icc.empty())) {
        std::string bytes;
        if (!ReadAll(fd, bytes)) {
            why = "cannot read back the written file";
            return false;
        }
        if (format == "jpeg") {
            if (!PutJpegSegments(bytes, r, notes, why))
                return false;
        } else {
            WebPData file{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
            WebPData profile{reinterpret_cast<const std::uint8_t*>(metadata.icc.data()), metadata.icc.size()};
            WebPData assembled{nullptr, 0};
            // With the copy flag 0 the mux refers to the memory of `bytes`, which must stay
            // unchanged until the mux is deleted. Only then is the assembled file, held in memory
            // of its own, copied over it.
            WebPMux* mux = WebPMuxCreate(&file, 0);
            const bool made = mux != nullptr && WebPMuxSetChunk(mux, "ICCP", &profile, 0) == WEBP_MUX_OK &&
                              WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
            WebPMuxDelete(mux);
            if (made)
                bytes.assign(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
            else
                notes = "saved without the ICC profile, which could not be added";
            // Frees the assembled output; if assembly was never reached it is still empty.
            WebPDataClear(&assembled);
        }
        if (::ftruncate(fd, 0) != 0) {
            why = std::strerror(errno);
            return false;
        }
        if (!WriteFrom(fd, bytes.data(), bytes.size(), why))
            return false;
    }
    if (format != "jpeg") {
        std::string left = JpegSegmentsLeftOut(metadata);
        if (!metadata.icc.empty() && !HoldsIccProfile(format))
            left = "the ICC profile" + (left.empty() ? "" : ", " + left);
        if (!left.empty())
            notes += (notes.empty() ? "saved without " : ", ") + left + ", which the format cannot hold";
    }
    if (!FinishFile(fd, metadata, written, why))
        return false;
    // FinishFile has replaced `why` with its own notes, hence the separate string here: notes A
    // and B come out as "A; B".
    if (!notes.empty())
        why = why.empty() ? notes : notes + "; " + why;
    return true;
}

} // namespace sorvane::formats
