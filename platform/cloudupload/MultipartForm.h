#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

// A multipart/form-data body: text fields and file parts in the order they are added, each
// part framed by a random boundary. A file's bytes are read from the file while the body is
// read, so the form holds its framing in memory and never the files themselves.
class MultipartForm
{
public:
    MultipartForm();

    void addField(const std::string& name, const std::string& value);
    // The file's bytes under its bare name; false when it is no regular file or cannot be
    // opened (the form is then unchanged). The file stays open while the form exists.
    bool addFile(const std::string& name, const std::string& path, const std::string& contentType);
    // Closes the body with the final boundary; nothing is added afterwards.
    void finish();

    // The Content-Type header value, with the boundary.
    std::string contentType() const;
    const std::string& boundary() const { return m_boundary; }

    // The length of the whole body, as it was when the files were added.
    std::uint64_t size() const;
    // Copies the next bytes of the body to out; 0 at its end. Throws std::runtime_error when a
    // file can no longer be read or has become shorter.
    std::size_t read(char* out, std::size_t count);

private:
    // A piece of the body: text of the form's own, or a whole file.
    struct Segment
    {
        std::string text;
        std::unique_ptr<std::ifstream> file;
        std::uint64_t size = 0;
    };

    void appendText(const std::string& text);
    void openPart(const std::string& disposition);

    std::string m_boundary;
    std::vector<Segment> m_segments;
    std::size_t m_current = 0;
    std::uint64_t m_offset = 0;
};
