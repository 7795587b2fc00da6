// Accept hooks that log through the engine's console and log file.
#include "utils/unixsock/loggedserver.h"

#include <string>

#include "utils/ctrlledprint/ctrlledprint.h"

namespace sarvo::unixsock {

using ctrlledprint::EchoError;
using ctrlledprint::EchoInfo;
using ctrlledprint::Join;

// The Hooks fields are filled in declaration order: the connection logger, `serve`, the logger for
// the failure that ends the loop, then the retry logger. A null `serve` gives an empty
// std::function, which Handlers::Serve skips.
SocketServer::Hooks LoggedServerHooks(void (*serve)(int fd)) {
  return SocketServer::Hooks{[](const std::string& peer) {
                               EchoInfo(Join("\t服务器端接收客户端连接成功!", "连接来自:", peer));
                             },
                             serve,
                             [](const std::string& error) {
                               // Runs once, as the accept loop returns; after Stop the text is
                               // "use of closed network connection".
                               EchoError(Join("\t服务器端退出或接收客户端连接出错:", error));
                             },
                             [](const std::string& error) {
                               EchoError(Join("\t服务器端接收客户端连接出错，稍后重试:", error));
                             }};
}

}  // namespace sarvo::unixsock
