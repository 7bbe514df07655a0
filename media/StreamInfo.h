#pragma once

#include <QMetaType>
#include <QSharedPointer>
#include <QString>
#include <QVector>

#include <array>

// One stream as the bridge hands it to the windows: a copy of what the media engine
// reported, so receivers never touch engine memory.
class StreamInfo
{
public:
    StreamInfo(const QString& streamId, const QString& userId, const QString& userName,
               const QString& extraInfo, bool fromPublishState, bool extraFlag);

    // RTMP, FLV and HLS addresses of a published stream; empty for room stream lists.
    std::array<QVector<QString>, 3> urlLists;
    QString streamId;
    QString userId;
    QString userName;
    QString extraInfo;
    int tag = -1;
    bool fromPublishState = false;
    bool extraFlag = false;
};

// Shared with an atomic count: built on an engine thread, usually freed on the GUI thread.
using StreamPtr = QSharedPointer<StreamInfo>;

Q_DECLARE_METATYPE(StreamPtr)
