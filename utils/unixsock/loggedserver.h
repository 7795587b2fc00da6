// The accept hooks that the engine's socket servers (the document and the OCR server) share.
#ifndef SARVO_UTILS_UNIXSOCK_LOGGEDSERVER_H_
#define SARVO_UTILS_UNIXSOCK_LOGGEDSERVER_H_

#include "utils/unixsock/unixsock.h"

namespace sarvo::unixsock {

// Each accepted connection logged at info level ("\t服务器端接收客户端连接成功! 连接来自: <peer>")
// and handed to `serve`; a failed accept logged at error level, the one that ends the loop
// ("\t服务器端退出或接收客户端连接出错:") apart from a passing one
// ("\t服务器端接收客户端连接出错，稍后重试:").
SocketServer::Hooks LoggedServerHooks(void (*serve)(int fd));

}  // namespace sarvo::unixsock

#endif  // SARVO_UTILS_UNIXSOCK_LOGGEDSERVER_H_
