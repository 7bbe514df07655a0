#include "CrashHandler.h"

#include "ExceptionHandler.h"
#include "LogHandler.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QMutexLocker>

#include <cstring>

namespace {

// Room for the id (a UUID here) and the rest of the message around the folder.
constexpr std::size_t kMessageRoom = 128;

// A text value as the debug stream writes it: quoted, with quotes and control
// characters escaped.
std::string quoted(const QString& value)
{
    QString text;
    QDebug(&text) << value;
    // A stream on a string keeps the separator after the last item; a logged message does not.
    if (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return text.toStdString();
}

// Appends within the buffer; what does not fit is left out.
void append(char* buffer, std::size_t capacity, std::size_t& used, const char* text, std::size_t length)
{
    const std::size_t room = capacity - used;
    const std::size_t count = length < room ? length : room;
    std::memcpy(buffer + used, text, count);
    used += count;
}

} // namespace

CrashHandler::CrashHandler() = default;

CrashHandler::~CrashHandler()
{
    delete m_handler;
    m_handler = nullptr;
}

void CrashHandler::install(const QString& dumpFolder)
{
    QMutexLocker lock(&m_mutex);
    if (m_handler)
        return;

    google_breakpad::CustomInfoEntry entries[2];
    entries[0].set("prod", QCoreApplication::applicationName().toUtf8().constData());
    entries[1].set("ver", QCoreApplication::applicationVersion().toUtf8().constData());
    const google_breakpad::CustomClientInfo customInfo = {entries, 2};

    m_quotedFolder = quoted(dumpFolder);
    m_messageBuffer.assign(m_quotedFolder.size() + kMessageRoom, '\0');
    m_handler = new google_breakpad::ExceptionHandler(QFile::encodeName(dumpFolder).toStdString(),
                                                      onMinidumpWritten, this, &customInfo);
    qDebug() << "breakpad ExceptionHandler installed!";
}

bool onMinidumpWritten(const char* dumpFolder, const char* dumpId, void* context, bool succeeded)
{
    auto* self = static_cast<CrashHandler*>(context);
    if (!self || !dumpFolder || !dumpId)
        return succeeded;
    // dump "<id>" true at "<folder>", as the debug stream would have put it.
    char* buffer = self->m_messageBuffer.data();
    const std::size_t capacity = self->m_messageBuffer.size();
    std::size_t used = 0;
    const char* flag = succeeded ? "\" true at " : "\" false at ";
    append(buffer, capacity, used, "dump \"", 6);
    append(buffer, capacity, used, dumpId, std::strlen(dumpId));
    append(buffer, capacity, used, flag, std::strlen(flag));
    append(buffer, capacity, used, self->m_quotedFolder.data(), self->m_quotedFolder.size());
    LogHandler::writeLineUnlocked(QtDebugMsg, buffer, used);
    return succeeded;
}
