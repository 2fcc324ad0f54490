#include "single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "download/descriptor.hpp"
#include "download/provisioning.hpp"

namespace kadr::shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSocketName = "kadron.socket";
// Beside the socket: the lock starts take turns with, and the one the serving instance holds for
// its whole life.
constexpr const char* kLockSuffix = ".lock";
constexpr const char* kLifeLockSuffix = ".owner";
constexpr char kActivate[] = "activate\n";
constexpr char kOk[] = "ok\n";
// A request is one short line; a peer that sends more or takes longer is dropped.
constexpr qint64 kRequestLimit = 64;
constexpr int kPeerLimitMs = 5000;

QString path_text(const fs::path& path) { return QFile::decodeName(path.c_str()); }

QString errno_text(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

enum class Found { Nothing, OurSocket, NotOurs };

struct Standing {
  Found found = Found::Nothing;
  dev_t device = 0;
  ino_t inode = 0;
};

// What stands at `path`, without following a link: a socket counts as ours only when it is a
// socket owned by this user.
std::expected<Standing, QString> look_at(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    const int code = errno;
    if (code == ENOENT) return Standing{};
    return std::unexpected(QStringLiteral("%1: %2").arg(path_text(path), errno_text(code)));
  }
  const bool ours = S_ISSOCK(info.st_mode) && info.st_uid == ::getuid();
  return Standing{ours ? Found::OurSocket : Found::NotOurs, info.st_dev, info.st_ino};
}

// A lock file of ours at `path`: made when absent, no link followed, and opening a FIFO put there
// does not block.
std::expected<download::UniqueFd, QString> open_lock_file(const fs::path& path) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    return std::unexpected(QStringLiteral("%1: %2").arg(path_text(path), errno_text(errno)));
  }
  download::UniqueFd fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
    return std::unexpected(QStringLiteral("%1 is not a file of ours").arg(path_text(path)));
  }
  return fd;
}

// Tries `fd`'s exclusive lock without waiting: true when it is had, false when another holds it.
std::expected<bool, QString> try_lock(int fd, const fs::path& path) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) {
      return std::unexpected(QStringLiteral("%1: %2").arg(path_text(path), errno_text(errno)));
    }
  }
}

// Held while a start looks at the socket and takes it over, so that starts at the same time take
// turns: exactly one listens, and the others find it listening. The kernel lets go of it when the
// process ends, however it ends. Waited for at most `limit`: a start held up longer by another
// one goes on alone.
std::expected<download::UniqueFd, QString> take_turn(const fs::path& path,
                                                    std::chrono::milliseconds limit) {
  auto fd = open_lock_file(path);
  if (!fd) return std::unexpected(fd.error());
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto had = try_lock(fd->get(), path);
    if (!had) return std::unexpected(had.error());
    if (*had) return std::move(*fd);
    if (Clock::now() >= deadline) {
      return std::unexpected(QStringLiteral("another start has held %1 for more than %2 s")
                                 .arg(path_text(path))
                                 .arg(static_cast<double>(limit.count()) / 1000.0));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

enum class Answer {
  Answered,    // a running instance came forward
  NoListener,  // the socket is left over: nobody listens on it
  Silent,      // something listens but gives no answer in time: hung, or not an instance
  Failed,      // the socket could not be tried
};

struct Attempt {
  Answer answer;
  QString detail;
};

Attempt ask_to_activate(const fs::path& path, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const auto left = [deadline] {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(rest.count(), 0));
  };
  QLocalSocket socket;
  socket.connectToServer(path_text(path));
  if (!socket.waitForConnected(left())) {
    switch (socket.error()) {
      case QLocalSocket::ConnectionRefusedError:
      case QLocalSocket::ServerNotFoundError:
        return {Answer::NoListener, {}};
      case QLocalSocket::SocketTimeoutError:
        return {Answer::Silent, {}};
      default:
        return {Answer::Failed, socket.errorString()};
    }
  }
  socket.write(kActivate);
  (void)socket.waitForBytesWritten(left());
  QByteArray reply;
  while (!reply.contains('\n') && reply.size() < kRequestLimit) {
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(left())) break;
    reply += socket.readAll();
  }
  reply += socket.readAll();
  socket.abort();
  return {reply.startsWith(kOk) ? Answer::Answered : Answer::Silent, {}};
}

}  // namespace

SingleInstance::SingleInstance(Role role, std::filesystem::path socket_path)
    : role_(role), socket_path_(std::move(socket_path)) {}

SingleInstance::SingleInstance(std::filesystem::path socket_path, download::UniqueFd life_lock)
    : role_(Role::Serving), socket_path_(std::move(socket_path)), life_lock_(std::move(life_lock)) {}

SingleInstance::~SingleInstance() {
  if (!server_) return;
  // Closing the server removes the file at its path. When a later start has taken over because
  // this one did not answer, the file there is that start's, and must stay: the server is left
  // open until the process ends instead.
  const auto standing = look_at(socket_path_);
  if (standing && standing->found != Found::Nothing &&
      (standing->device != device_ || standing->inode != inode_)) {
    (void)server_.release();
  }
}

std::expected<std::filesystem::path, QString> SingleInstance::default_socket_path() {
  auto folder = download::user_socket_dir(kSocketName);
  if (!folder) return std::unexpected(QString::fromStdString(folder.error().text()));
  return folder->path / kSocketName;
}

std::expected<std::unique_ptr<SingleInstance>, QString> SingleInstance::claim(
    const std::filesystem::path& socket_path, Limits limits) {
  fs::path lock_path = socket_path;
  lock_path += kLockSuffix;
  const auto turn = take_turn(lock_path, limits.turn);
  if (!turn) return std::unexpected(turn.error());
  fs::path life_path = socket_path;
  life_path += kLifeLockSuffix;
  auto life = open_lock_file(life_path);
  if (!life) return std::unexpected(life.error());

  const auto standing = look_at(socket_path);
  if (!standing) return std::unexpected(standing.error());
  if (standing->found == Found::NotOurs) {
    return std::unexpected(QStringLiteral("%1 is not a socket of ours").arg(path_text(socket_path)));
  }
  if (standing->found == Found::OurSocket) {
    Attempt attempt = ask_to_activate(socket_path, limits.answer);
    if (attempt.answer == Answer::Answered) {
      return std::unique_ptr<SingleInstance>(new SingleInstance(Role::HandedOver, socket_path));
    }
    if (attempt.answer == Answer::Failed) {
      return std::unexpected(QStringLiteral("%1: %2").arg(path_text(socket_path), attempt.detail));
    }
    auto dead = try_lock(life->get(), life_path);
    if (!dead) return std::unexpected(dead.error());
    if (!*dead) {
      // Alive, only slow: it keeps its socket. Asked once more with more time; the request stays
      // with it either way and is answered when it gets to it.
      attempt = ask_to_activate(socket_path, limits.busy);
      return std::unique_ptr<SingleInstance>(new SingleInstance(
          attempt.answer == Answer::Answered ? Role::HandedOver : Role::Unanswered, socket_path));
    }
    // Left by an instance that ended: replaced, but only while it is still the same socket of
    // ours.
    const auto again = look_at(socket_path);
    if (!again) return std::unexpected(again.error());
    if (again->found != Found::Nothing) {
      if (again->found != Found::OurSocket || again->device != standing->device ||
          again->inode != standing->inode) {
        return std::unexpected(
            QStringLiteral("%1 was replaced while it was tried").arg(path_text(socket_path)));
      }
      if (!QLocalServer::removeServer(path_text(socket_path))) {
        return std::unexpected(
            QStringLiteral("%1 cannot be removed").arg(path_text(socket_path)));
      }
    }
  } else {
    auto free = try_lock(life->get(), life_path);
    if (!free) return std::unexpected(free.error());
    if (!*free) {
      return std::unexpected(QStringLiteral("a running instance holds %1 but has no socket at %2")
                                 .arg(path_text(life_path), path_text(socket_path)));
    }
  }

  auto instance =
      std::unique_ptr<SingleInstance>(new SingleInstance(socket_path, std::move(*life)));
  if (auto listened = instance->listen(); !listened) return std::unexpected(listened.error());
  return instance;
}

std::expected<void, QString> SingleInstance::listen() {
  auto server = std::make_unique<QLocalServer>();
  if (!server->listen(path_text(socket_path_))) {
    return std::unexpected(
        QStringLiteral("%1: %2").arg(path_text(socket_path_), server->errorString()));
  }
  QLocalServer* raw = server.get();
  QObject::connect(raw, &QLocalServer::newConnection, raw, [this, raw] {
    while (QLocalSocket* peer = raw->nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer] { serve(peer); });
      QTimer::singleShot(kPeerLimitMs, peer, [peer] { peer->abort(); });
      serve(peer);
    }
  });
  server_ = std::move(server);
  if (const auto standing = look_at(socket_path_); standing && standing->found == Found::OurSocket) {
    device_ = standing->device;
    inode_ = standing->inode;
  }
  return {};
}

void SingleInstance::serve(QLocalSocket* peer) {
  if (!peer->canReadLine()) {
    if (peer->bytesAvailable() >= kRequestLimit) peer->abort();
    return;
  }
  const QByteArray line = peer->readLine(kRequestLimit);
  if (line != QByteArray(kActivate)) {
    peer->abort();
    return;
  }
  // The answer goes first, so the later start ends without waiting for the window.
  peer->write(kOk);
  peer->flush();
  peer->disconnectFromServer();
  activate();
}

void SingleInstance::activate() {
  if (on_activate_) {
    on_activate_();
  } else {
    pending_ = true;
  }
}

void SingleInstance::set_activation_handler(std::function<void()> on_activate) {
  on_activate_ = std::move(on_activate);
  if (pending_ && on_activate_) {
    pending_ = false;
    on_activate_();
  }
}

}  // namespace kadr::shell
