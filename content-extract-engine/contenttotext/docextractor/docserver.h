// The document task server: hands each queued document to the worker started for it over
// the document socket.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_DOCSERVER_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_DOCSERVER_H_

#include "utils/unixsock/unixsock.h"

namespace sarvo::docextractor {

// Starts the server unless it listens already: removes a stale socket file, listens on
// DocumentSocketPath() with mode 0600 and accepts connections on a background thread, each
// served by handleConnection on a bounded set of threads. A socket directory that another
// user owns or can write, or any other failure to listen, is logged and ends the start. A
// thread that cannot be started for the accepting is logged too, closes the socket and is
// the failure returned: the engine cannot run without it.
Status createTaskTransferServer();

// Serves one connection (the caller closes it): a peer of another user gets nothing;
// otherwise reads the task name, pauses, and writes the document queued for the peer's pid
// in that task's format, or nothing when none is queued for it or the name is unknown
// (logged).
void handleConnection(int fd);

// True while the server listens on the document socket.
bool TaskTransferServerListening();

// Logs the closing line, stops accepting and removes the socket file. Does nothing when the
// server does not listen.
void StopTaskTransferServer();

}  // namespace sarvo::docextractor

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_DOCSERVER_H_
