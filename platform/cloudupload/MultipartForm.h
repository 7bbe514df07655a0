#pragma once

#include <string>

// A multipart/form-data body, built in memory: text fields and file parts in the order
// they are added, each part framed by a random boundary.
class MultipartForm
{
public:
    MultipartForm();

    void addField(const std::string& name, const std::string& value);
    // The file's bytes under its bare name; false when it cannot be read whole (the form
    // is then unchanged).
    bool addFile(const std::string& name, const std::string& path, const std::string& contentType);

    // The Content-Type header value, with the boundary.
    std::string contentType() const;
    // The whole body, closed by the final boundary; the form is empty afterwards.
    std::string takeBody();

    const std::string& boundary() const { return m_boundary; }

private:
    void openPart(const std::string& disposition);

    std::string m_boundary;
    std::string m_body;
};
