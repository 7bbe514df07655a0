/*
 * Builds the body as a list of segments. Consecutive text is merged into one in-memory segment,
 * and each file is its own segment holding an open stream and its length when added. read walks
 * the segments with an index and an offset, so the body comes out in order across calls. size sums
 * the segment lengths, which matches what read yields unless a file changes.
 */
#include "MultipartForm.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <sys/stat.h>

namespace {

// Quotes and line breaks cannot stand inside a quoted header parameter.
std::string quotedParameter(const std::string& value)
{
    // For example, a"b becomes a%22b; every other byte is kept as it is.
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

std::string randomBoundary()
{
    static const char kDigits[] = "0123456789abcdef";
    std::random_device device;
    std::string boundary = "----CloudUploadFormBoundary";
    // Thirty-two hex digits follow the fixed prefix, each from its own random_device draw.
    for (int i = 0; i < 32; ++i)
        boundary += kDigits[device() % 16];
    return boundary;
}

std::string baseName(const std::string& path)
{
    // Only '/' separates, so a path ending in '/' gives an empty name.
    const std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

MultipartForm::MultipartForm() : m_boundary(randomBoundary()) {}

void MultipartForm::appendText(const std::string& text)
{
    // A new text segment starts when there is none yet or the last one is a file; otherwise the
    // text joins the last segment, whose size stays equal to its text length.
    if (m_segments.empty() || m_segments.back().file)
        m_segments.emplace_back();
    Segment& last = m_segments.back();
    last.text += text;
    last.size = last.text.size();
}

void MultipartForm::openPart(const std::string& disposition)
{
    appendText("--" + m_boundary + "\r\n" + "Content-Disposition: form-data; " + disposition + "\r\n");
}

void MultipartForm::addField(const std::string& name, const std::string& value)
{
    openPart("name=\"" + quotedParameter(name) + "\"");
    appendText("\r\n" + value + "\r\n");
}

bool MultipartForm::addFile(const std::string& name, const std::string& path, const std::string& contentType)
{
    // Opened at the end so tellg gives the size; seekg(0) then rewinds it for read.
    auto in = std::make_unique<std::ifstream>(path, std::ios::binary | std::ios::ate);
    if (!*in)
        return false;
    // A directory opens too; only a regular file has bytes to send.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const std::streamoff size = in->tellg();
    // Each failure returns before any framing is added, so the form stays unchanged.
    if (size < 0 || !in->seekg(0))
        return false;

    openPart("name=\"" + quotedParameter(name) + "\"; filename=\"" + quotedParameter(baseName(path)) + "\"");
    appendText("Content-Type: " + contentType + "\r\n\r\n");
    Segment file;
    file.file = std::move(in);
    file.size = static_cast<std::uint64_t>(size);
    m_segments.push_back(std::move(file));
    // The line break after the file's bytes starts a new text segment, and the next part's
    // boundary joins it.
    appendText("\r\n");
    return true;
}

void MultipartForm::finish()
{
    appendText("--" + m_boundary + "--\r\n");
}

std::string MultipartForm::contentType() const
{
    return "multipart/form-data; boundary=" + m_boundary;
}

std::uint64_t MultipartForm::size() const
{
    std::uint64_t total = 0;
    for (const Segment& segment : m_segments)
        total += segment.size;
    return total;
}

std::size_t MultipartForm::read(char* out, std::size_t count)
{
    std::size_t done = 0;
    // Exhausted segments are passed by advancing m_current and resetting m_offset. With segments
    // of 10 and 5 bytes and count 12, 10 bytes come from the first and 2 from the second, and
    // m_offset is left at 2.
    while (done < count && m_current < m_segments.size()) {
        Segment& segment = m_segments[m_current];
        const std::uint64_t left = segment.size - m_offset;
        if (left == 0) {
            ++m_current;
            m_offset = 0;
            continue;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, count - done));
        if (segment.file) {
            if (!segment.file->read(out + done, static_cast<std::streamsize>(n)))
                throw std::runtime_error("a file of the form cannot be read whole");
        } else {
            std::memcpy(out + done, segment.text.data() + m_offset, n);
        }
        m_offset += n;
        done += n;
    }
    return done;
}
