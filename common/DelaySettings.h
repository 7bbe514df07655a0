#pragma once

#include <QString>

// The delays the program waits on: request time-out, reconnect, media retry, web time-outs.
// Each has the program's own value, which is what runs unless the environment variable
// VESK_DELAYS shortens it by name, e.g. VESK_DELAYS="request_timeout=300,reconnect=100".
// Tests use it so that a case proving a time-out takes a fraction of a second; the names
// are the ones defined below, and code names a delay only through them. Unknown names,
// malformed entries and values outside 1..600000 ms are ignored (the program's value stays).
class DelaySettings
{
public:
    static constexpr const char* kEnvironment = "VESK_DELAYS";

    // The chat service's answer to a request.
    static constexpr const char* kRequestTimeout = "request_timeout";
    // The pause before the chat connection is made again.
    static constexpr const char* kReconnect = "reconnect";
    // One attempt to connect to the chat service.
    static constexpr const char* kConnectTimeout = "connect_timeout";
    // A web request without progress.
    static constexpr const char* kWebTimeout = "web_timeout";
    // A whole web request, body included, of every kind.
    static constexpr const char* kWebDeadline = "web_deadline";
    // The pause before publishing is tried again.
    static constexpr const char* kPublishRetry = "publish_retry";
    // The media engine's logout at the window's close.
    static constexpr const char* kMediaLogoutWait = "media_logout_wait";

    // The delay called `name` in milliseconds: the value VESK_DELAYS gives, else `fallback`.
    static int ms(const char* name, int fallback);

    // Reads VESK_DELAYS again; the first call of ms() reads it once on its own. Tests that
    // change the variable inside one process call this afterwards.
    static void reload();
};
