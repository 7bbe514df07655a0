#pragma once

#include <QObject>
#include <QStringList>
#include <QThread>

class VeskManager;

// Records every signal of a VeskManager as one line of text, in arrival order, so a
// test can wait for a line and then look at everything that came with it.
class SessionEvents : public QObject
{
    Q_OBJECT
public:
    explicit SessionEvents(VeskManager* manager);

    // Waits, with the event loop running, until a line equal to `line` (or, with a
    // trailing '*', starting with the rest) has arrived; returns the line or empty.
    QString waitFor(const QString& line, int timeoutMs = 20000);
    // Lines other than the connection events, which come and go with reconnects.
    QStringList sessionLines() const;
    int count(const QString& line) const;
    const QStringList& lines() const { return m_lines; }
    void clear() { m_lines.clear(); }

    // The thread the upload result was delivered on.
    QThread* uploadThread = nullptr;

private:
    QString find(const QString& pattern) const;
    void add(const QString& line) { m_lines.append(line); }

    QStringList m_lines;
};
