#pragma once

// Result, state and reason codes the engine reports through its callbacks.
namespace liveroom {
namespace errors {

constexpr int kOk = 0;

// Init.
constexpr int kInitMissingElements = 10001;

// Room login and logout. -2 tells the caller that retrying cannot help.
constexpr int kLoginUnusable = -2;
constexpr int kLoginResolveFailed = 20001;
constexpr int kNotInRoom = 20002;

// Publish state.
constexpr int kPublishNoDevice = 30001;
constexpr int kPublishPipelineFailed = 30002;
constexpr int kPublishNoData = 30003;

// Disconnect and kick-out reasons once a stream was live.
constexpr int kDisconnectCaptureLost = 40001;
constexpr int kKickOutStreamFault = 40002;

// Device errors.
constexpr int kDeviceGone = 50001;
constexpr int kDeviceFailed = 50002;

} // namespace errors
} // namespace liveroom
