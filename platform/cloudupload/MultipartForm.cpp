#include "MultipartForm.h"

#include <fstream>
#include <random>
#include <utility>

namespace {

// Quotes and line breaks cannot stand inside a quoted header parameter.
std::string quotedParameter(const std::string& value)
{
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
    for (int i = 0; i < 32; ++i)
        boundary += kDigits[device() % 16];
    return boundary;
}

std::string baseName(const std::string& path)
{
    const std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

MultipartForm::MultipartForm() : m_boundary(randomBoundary()) {}

void MultipartForm::openPart(const std::string& disposition)
{
    m_body += "--" + m_boundary + "\r\n";
    m_body += "Content-Disposition: form-data; " + disposition + "\r\n";
}

void MultipartForm::addField(const std::string& name, const std::string& value)
{
    openPart("name=\"" + quotedParameter(name) + "\"");
    m_body += "\r\n";
    m_body += value;
    m_body += "\r\n";
}

bool MultipartForm::addFile(const std::string& name, const std::string& path, const std::string& contentType)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    const std::streamoff size = in.tellg();
    if (size < 0 || !in.seekg(0))
        return false;

    const std::string::size_type start = m_body.size();
    openPart("name=\"" + quotedParameter(name) + "\"; filename=\"" + quotedParameter(baseName(path)) + "\"");
    m_body += "Content-Type: " + contentType + "\r\n\r\n";
    const std::string::size_type dataStart = m_body.size();
    m_body.resize(dataStart + static_cast<std::string::size_type>(size));
    if (size > 0 && !in.read(&m_body[dataStart], size)) {
        m_body.resize(start);
        return false;
    }
    m_body += "\r\n";
    return true;
}

std::string MultipartForm::contentType() const
{
    return "multipart/form-data; boundary=" + m_boundary;
}

std::string MultipartForm::takeBody()
{
    m_body += "--" + m_boundary + "--\r\n";
    return std::exchange(m_body, std::string());
}
