#pragma once

// The boundary between TlsServerContext and the module that holds everything of OpenSSL
// (torvalen-tls.so, loaded on first use so that a process without TLS maps no OpenSSL library):
// C types only, one table of functions that the module's entry point hands out.

#include <cstddef>

extern "C" {

// Raised whenever the table or the meaning of a call changes: a module of another build is
// refused instead of being called wrongly.
#define TORVALEN_TLS_MODULE_ABI 1
// The module's entry point: `const TorvalenTlsModule* torvalen_tls_module(void)`.
#define TORVALEN_TLS_MODULE_ENTRY "torvalen_tls_module"

// What a session call did when it moved no bytes.
enum TorvalenTlsStatus {
    kTorvalenTlsWantRead = -1,   // it waits for input
    kTorvalenTlsWantWrite = -2,  // it waits for room to send
    kTorvalenTlsClosed = -3,     // the peer sent its close notification
    kTorvalenTlsFailed = -4,     // a failed handshake or a broken session
};

// The step of making a server context that failed.
enum TorvalenTlsContextStep {
    kTorvalenTlsContextMade = 0,
    kTorvalenTlsNoContext = 1,       // no context at all (the library's own failure)
    kTorvalenTlsBadCertificate = 2,  // the certificate chain file cannot be used
    kTorvalenTlsBadKey = 3,          // the key file cannot be used
    kTorvalenTlsKeyMismatch = 4,     // the key does not belong to the certificate
};

struct TorvalenTlsModule {
    int abi;  // TORVALEN_TLS_MODULE_ABI of the module's build
    // A server context with the PEM certificate chain and key: TLS 1.2 and later, no
    // renegotiation. Null on failure, with the step in `*step` and the library's reason in
    // `error` (always terminated, at most `errorSize` bytes).
    void* (*contextNew)(const char* certificateFile, const char* keyFile, int* step, char* error,
                        size_t errorSize);
    void (*contextFree)(void* context);
    // A server session on the connected non-blocking socket `fd`, in the accepting state; null
    // when none can be made. The session keeps its context alive.
    void* (*sessionNew)(void* context, int fd);
    void (*sessionFree)(void* session);
    // Bytes read (> 0) or a TorvalenTlsStatus; the handshake runs within the first calls.
    int (*sessionRead)(void* session, void* buffer, int size);
    // Bytes taken (> 0, possibly fewer than `size`) or a TorvalenTlsStatus.
    int (*sessionWrite)(void* session, const void* data, int size);
    // Sends the close notification: 0 when it is out or cannot be sent (the connection may
    // close), kTorvalenTlsWantWrite when it waits for room.
    int (*sessionShutdown)(void* session);
};

typedef const TorvalenTlsModule* (*TorvalenTlsModuleEntry)(void);

}  // extern "C"
