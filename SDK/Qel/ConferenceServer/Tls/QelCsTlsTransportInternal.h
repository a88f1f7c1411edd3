#pragma once
// Shared inside the TLS module: the OpenSSL side of sockets and connections
// (contexts, sessions, callbacks, error texts) and the address slots.
#include <openssl/ssl.h>

#include "QelCsTlsTransport.h"

enum
{
    QEL_CS_TLS_STATE_CONNECTING = 0, // inner connect (outgoing)
    QEL_CS_TLS_STATE_CLIENT_HANDSHAKE = 1,
    QEL_CS_TLS_STATE_SERVER_HANDSHAKE = 2, // in the accept list
    QEL_CS_TLS_STATE_OPEN = 3,
    QEL_CS_TLS_STATE_CLOSED = 4,
};

// Takes every queued library error off the calling thread's queue and
// renders the last one; "" when none was queued.
const char* QelCsTlsTransportOpenSslGetLastErrStr(char buffer[256]);

// The session index under which sessions carry their connection.
int QelCsTlsTransportOpenSslGetConnectionIndex();

// The fixed Diffie-Hellman group (4096-bit prime, generator 5); NULL on failure.
EVP_PKEY* QelCsTlsTransportOpenSslDhCreate();

// Builds the socket's context and copies the settings from the local
// address; false (logged, nothing left) on failure.
bool QelCsTlsTransportOpenSslSocketCreate(QelCsTlsTransportSocket* socket,
                                          const QelCsTlsTransportAddress* local);
void QelCsTlsTransportOpenSslSocketDestroy(QelCsTlsTransportSocket* socket);

// Creates the connection's session with its memory BIOs and applies the
// per-connection settings; false (logged, nothing left) on failure.
bool QelCsTlsTransportOpenSslConnectionCreate(QelCsTlsTransportConnection* connection);

// True for a transport built by QelCsTlsTransportConstruct.
bool QelCsTlsTransportIsTls(const QelTransport* transport);

// The TLS data of an address of a TLS transport, else NULL.
QelCsTlsTransportAddress* QelCsTlsTransportAddressGetData(const QelTransportAddress* address);

// Address slots of the transport table.
bool QelCsTlsTransportConstructDefaultAddress(QelTransport* transport,
                                              QelTransportAddress* address);
bool QelCsTlsTransportConstructAddressFromSocketAddress(QelTransport* transport,
                                                        QelTransportAddress* address,
                                                        const QelSocketAddress* socketAddress);
bool QelCsTlsTransportConstructAddressFromString(QelTransport* transport,
                                                 QelTransportAddress* address, const char* text,
                                                 size_t length);
bool QelCsTlsTransportCopyAddressPlugInData(QelTransport* transport,
                                            QelTransportAddress* destination,
                                            const QelTransportAddress* source,
                                            void* sourcePlugInData);
void QelCsTlsTransportFreeAddressPlugInData(QelTransport* transport, QelTransportAddress* address,
                                            void* plugInData);
size_t QelCsTlsTransportGetAddressAsString(QelTransport* transport,
                                           const QelTransportAddress* address, char* buffer,
                                           size_t size);

// A new TLS address of the transport around the given inner address (the
// out address is constructed by the call).
bool QelCsTlsTransportWrapAddress(QelCsTlsTransport* transport, QelTransportAddress* address,
                                  const QelTransportAddress* innerAddress);

// Sets the server name indication of an outgoing session; address literals
// and empty names send none.
bool QelCsTlsTransportOpenSslSetServerName(QelCsTlsTransportConnection* connection,
                                           const QelString* name);
