#pragma once

#include <cstddef>

// Uploads a local file to cloud storage, with the calling conventions of the storage
// vendor's C SDK: global set-up, a zone, a client record, one form upload, clean-up.
// The upload is a multipart/form-data POST over HTTPS to the upload host given with
// Qiniu_Set_Transport; certificates are always checked, no redirect is followed (a 3xx is a
// refusal), and the whole upload has a deadline. The upload token is sent in the
// form and never written anywhere else.

// Result codes of Qiniu_Rio_PutFile besides 200 (stored) and the HTTP status of a
// refused upload.
enum Qiniu_ErrorCode : int
{
    Qiniu_Ok = 200,
    // Not set up: no global init, no zone, no or no HTTPS upload host, missing argument.
    Qiniu_Err_Setup = -1001,
    // The local file cannot be read.
    Qiniu_Err_File = -1002,
    // No answer: connection, TLS, time-out, or a connection broken before the status.
    Qiniu_Err_Transport = -1003,
    // A 200 answer that cannot be used: unreadable, too large, or without a "key".
    Qiniu_Err_Answer = -1004,
};

struct Qiniu_Error
{
    int code;
    const char* message; // static text, never null
};

// Where uploads go and what they trust. The strings are copied.
struct Qiniu_Transport
{
    const char* upHost; // "https://host[:port]"; the form is posted to its root
    const char* caFile; // extra CA certificates (PEM), or null
    long timeoutMs;     // bound of each wait on the network; <= 0: 30 s
    long deadlineMs;    // bound of the whole upload; <= 0: 30 min
};

// A client record; fill it with Qiniu_Client_InitNoAuth, release it with Qiniu_Client_Cleanup.
struct Qiniu_Client
{
    void* impl;
    std::size_t bufferSize;
};

// What a stored upload gives back. key stays valid until Qiniu_Client_Cleanup.
struct Qiniu_Rio_PutRet
{
    const char* key;
};

// Upload options; zero-filled means the defaults.
struct Qiniu_Rio_PutExtra
{
    const char* mimeType; // of the file part; null: application/octet-stream
};

void Qiniu_Set_Transport(const Qiniu_Transport* transport);

// Reference-counted: every init is matched by one cleanup.
void Qiniu_Global_Init(long flags);
void Qiniu_Global_Cleanup();

// Selects the South China zone, whose uploads go to the transport's upload host.
// useHttps 0 is refused at upload time: this client only uploads over HTTPS.
void Qiniu_Use_Zone_Huanan(int useHttps);

// bufferSize is kept for the call shape; this client bounds answers by itself.
void Qiniu_Client_InitNoAuth(Qiniu_Client* self, std::size_t bufferSize);
void Qiniu_Client_Cleanup(Qiniu_Client* self);

// Ends every upload in progress at once with Qiniu_Err_Transport; later uploads fail the
// same way without sending.
void Qiniu_Abort_Uploads();

// Uploads localFile (a path as UTF-8) with the upload token; key null lets the service
// choose the storage key. Blocks until the answer or a failure.
Qiniu_Error Qiniu_Rio_PutFile(Qiniu_Client* self, Qiniu_Rio_PutRet* ret, const char* uptoken, const char* key,
                              const char* localFile, const Qiniu_Rio_PutExtra* extra);
