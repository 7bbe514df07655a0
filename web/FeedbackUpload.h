#pragma once

#include "VeskAuthInfo.h"

#include <cpprest/http_msg.h>

#include <QDateTime>
#include <QString>

#include <cstddef>

class BodySink;
class VeskManager;

// Feedback with the recent logs: zips the logs, uploads the zip to cloud storage with
// the upload token the chat server issued, posts a report with the storage key to the
// API host, and reports the outcome through VeskManager::sigVeskOnUploadLog.
class FeedbackUpload
{
public:
    struct Result
    {
        int code = 0;
        QString err;
    };

    // The report could not be sent or its answer not read.
    static constexpr int kReportNotSent = -2;
    // The report's answer is a short status text: what it holds beyond this is dropped.
    static constexpr std::size_t kAnswerLimit = 64 * 1024;

    // Makes every VeskManager::UploadLog start one upload task. The result reaches the
    // manager's thread and is emitted there; once the manager is destroyed it is dropped.
    static void install(VeskManager& manager);

    // The task body: blocks the calling pool thread through zip, upload and report.
    // now decides the days of the logs and the name of the zip.
    static Result uploadLogAndFeedback(const QString& content, const VeskAuthInfo& user,
                                       const QString& uploadToken,
                                       const QDateTime& now = QDateTime::currentDateTime());

    // The report's answer, read into `answer`: a 200 writes what it kept of the body to
    // standard output and gives 0, any other status gives that status and its text.
    // Throws what the client reports when the body did not arrive.
    static Result reportAnswer(const web::http::http_response& response, const BodySink& answer);

private:
    static void configureUploadLayer();
    static Result sendReport(const QString& content, const VeskAuthInfo& user, const QString& logKey);
};
