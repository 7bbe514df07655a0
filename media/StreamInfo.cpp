/*
 * Builds a stream record from copied values; tag starts at -1 and the three address lists start
 * empty.
 */
#include "StreamInfo.h"

StreamInfo::StreamInfo(const QString& streamId, const QString& userId, const QString& userName,
                       const QString& extraInfo, bool fromPublishState, bool extraFlag)
    : streamId(streamId), userId(userId), userName(userName), extraInfo(extraInfo),
      fromPublishState(fromPublishState), extraFlag(extraFlag)
{
}
