// The document task server on the document socket.
#include "content-extract-engine/contenttotext/docextractor/docserver.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "content-extract-engine/contenttotext/docextractor/docformat.h"
#include "utils/childproc/worker.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/unixsock/loggedserver.h"
#include "utils/unixsock/unixsock.h"
#include "utils/utilfunc/duration.h"
#include "utils/utilfunc/faultpoint.h"
#include "utils/utilfunc/installroot.h"

namespace sarvo::docextractor {
namespace {

using unixsock::PeerCred;
using unixsock::PeerCredentials;
using unixsock::PrepareSocketDirectory;
using unixsock::ReadOnce;
using unixsock::RemoveStaleSocket;
using unixsock::SendAll;
using unixsock::SetTimeouts;
using unixsock::SocketServer;

using ctrlledprint::EchoError;
using ctrlledprint::EchoInfo;
using ctrlledprint::EchoWarning;
using ctrlledprint::Join;

// The worker names its task in one write of at most this many bytes.
constexpr size_t kTaskNameMax = 1024;
// Followed by the reason: no thread could be started to accept the workers' connections.
constexpr char kAcceptThreadUnstarted[] = "\t创建文档任务传输服务端线程出错:";
// The pause between reading the task name and answering.
constexpr auto kAnswerPause = std::chrono::milliseconds(10);

SocketServer& Server() {
  static SocketServer* server = new SocketServer();  // lives until the process ends
  return *server;
}

}  // namespace

Status createTaskTransferServer() {
  SocketServer& server = Server();
  if (server.listening()) return Ok();
  const std::string path = DocumentSocketPath();
  // Nothing is removed or made in a directory where another user could have put a socket.
  if (Status ready = PrepareSocketDirectory(utilfunc::SockDir()); !ready) {
    EchoError(Join("\t创建文档任务传输服务端监听器出错:", ready.error()));
    return Ok();
  }
  if (Status removed = RemoveStaleSocket(path); !removed) {
    EchoError(Join("\t删除旧的套接字文件出错:", removed.error()));
  }
  if (Status listened = server.Listen(path); !listened) {
    EchoError(Join("\t创建文档任务传输服务端监听器出错:", listened.error()));
    return Ok();
  }
  EchoWarning(Join("\t创建文档任务传输服务端监听器成功!", "Listening on:", path));
  try {
    server.StartAccepting(unixsock::LoggedServerHooks(handleConnection));
  } catch (const std::system_error& e) {
    const std::string line = Join(kAcceptThreadUnstarted, e.what());
    EchoError(line);
    server.Stop();
    return Fail(line);
  }
  return Ok();
}

void handleConnection(int fd) {
  // Only processes of our own user come further; which document, if any, a peer gets is
  // decided by its pid below.
  Result<PeerCred> peer = PeerCredentials(fd);
  if (!peer || peer->uid != ::geteuid()) {
    EchoError(peer ? Join("拒绝其他用户进程的连接:", "pid", peer->pid, "uid", peer->uid)
                   : Join("拒绝无法识别的连接:", peer.error()));
    return;
  }
  SetTimeouts(fd, ConnectionReadLimit(), childproc::WorkerTimeLimit());

  Result<std::string> task = ReadOnce(fd, kTaskNameMax);
  if (!task) {
    EchoError(Join("接收任务传输客户端发来的\"任务类型\"出错:", task.error()));
    return;
  }
  EchoInfo(Join("接收任务传输客户端发来的\"任务类型\":", *task));
  std::this_thread::sleep_for(kAnswerPause);

  const detail::FormatInfo* info = detail::FindByTask(*task);
  if (info == nullptr) {
    EchoError(Join("未知的\"任务类型\"，连接已关闭:", *task));
    return;
  }
  DocumentQueue* queue = detail::Queue(info->format);
  if (queue == nullptr) return;
  const std::string word = info->upper;

  const DocumentQueue::Figures before = queue->figures();
  EchoInfo(Join("<--- " + word + "(buffer)文档任务队列容量:", before.capacity,
                "已经入队的任务数:", before.length));
  Result<DocumentBufferTask> doc = queue->TakeFor(peer->pid);
  if (!doc) {
    EchoError(Join(word + "(buffer)文档任务出队失败:", doc.error()));
    return;
  }
  // The worker cannot tell a cut document from a whole one (the end of the connection ends
  // both), so the queue is told, on every way out and before the connection is closed,
  // whether all of it went out.
  struct SettleOnExit {
    DocumentQueue* queue;
    pid_t pid;
    bool whole = false;
    ~SettleOnExit() { queue->Settle(pid, whole); }
  } settle{queue, peer->pid};
  EchoInfo(word + "(buffer)文档任务出队成功!");

  utilfunc::ProbeFault(utilfunc::FaultPoint::kServeDocument, DocumentSocketPath());
  utilfunc::Stopwatch clock;
  if (Status sent = SendAll(fd, doc->FileContent); !sent) {
    EchoError(Join(word + "(buffer)文档任务传输出错:", sent.error()));
    return;
  }
  settle.whole = true;
  EchoInfo(Join(word + "(buffer)文档任务传输完成!", "大小:", doc->FileContent.size(),
                "耗时:", clock.ElapsedText()));
}

bool TaskTransferServerListening() { return Server().listening(); }

void StopTaskTransferServer() {
  SocketServer& server = Server();
  if (!server.listening()) return;
  EchoWarning("关闭文档任务传输服务端监听器");
  server.Stop();
}

}  // namespace sarvo::docextractor
