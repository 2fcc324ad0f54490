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
#include "download/private_folder.hpp"
#include "download/text.hpp"
#include "text/link.hpp"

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
constexpr char kOpen[] = "open ";
constexpr char kOk[] = "ok\n";
constexpr char kBusy[] = "busy\n";
// A request is one line, a link at the longest; a peer that sends more or takes longer is dropped.
constexpr qint64 kRequestLimit = SingleInstance::kLinkLimit + 64;
constexpr int kPeerLimitMs = 5000;
// Starts waited for at once. A start sends its line as soon as it is connected; a process that
// opens connections by the thousand and sends nothing would otherwise hold a descriptor with each,
// until accepting fails and the server closes. The oldest silent one makes room for a new one.
constexpr std::size_t kWaitingLimit = 32;
// How often the server is looked at: listening again when it stopped.
constexpr int kWatchMs = 1000;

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
  Answered,    // a running instance came forward (and took the link)
  Refused,     // a running instance came forward but did not take the link
  NoListener,  // the socket is left over: nobody listens on it
  Silent,      // something listens but has given no answer yet: busy, hung, or not an instance
  Failed,      // the socket could not be tried
};

struct Attempt {
  Answer answer;
  QString detail;
};

// One request to the running instance: sent once, its answer waited for in steps, so that a slow
// instance is never sent the same request twice.
class Request {
 public:
  Request(const fs::path& path, const QByteArray& message) : message_(message) {
    socket_.connectToServer(path_text(path));
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() { socket_.abort(); }

  // Waits up to `limit` more for the answer.
  Attempt wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const auto left = [deadline] {
      const auto rest =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      return static_cast<int>(std::max<std::chrono::milliseconds::rep>(rest.count(), 0));
    };
    if (!sent_) {
      if (socket_.state() != QLocalSocket::ConnectedState && !socket_.waitForConnected(left())) {
        switch (socket_.error()) {
          case QLocalSocket::ConnectionRefusedError:
          case QLocalSocket::ServerNotFoundError:
            return {Answer::NoListener, {}};
          case QLocalSocket::SocketTimeoutError:
            return {Answer::Silent, {}};
          default:
            return {Answer::Failed, socket_.errorString()};
        }
      }
      socket_.write(message_);
      sent_ = true;
    }
    while (!reply_.contains('\n') && reply_.size() < kRequestLimit) {
      if (socket_.bytesAvailable() == 0) {
        (void)socket_.waitForBytesWritten(0);
        if (!socket_.waitForReadyRead(left())) break;
      }
      reply_ += socket_.readAll();
    }
    if (reply_.startsWith(kOk)) return {Answer::Answered, {}};
    if (reply_.startsWith(kBusy)) return {Answer::Refused, {}};
    return {Answer::Silent, {}};
  }

 private:
  QLocalSocket socket_;
  QByteArray message_;
  QByteArray reply_;
  bool sent_ = false;
};

QByteArray request_for(const std::optional<std::string>& link) {
  if (!link) return QByteArray(kActivate);
  return QByteArray(kOpen) + QByteArray::fromStdString(*link) + '\n';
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

namespace {

// The folder the socket goes into, held open: on Linux "kadron" in XDG_RUNTIME_DIR when that is a
// safe 0700 folder of this user, else the private temporary folder. A socket's path must stay
// short: when the socket's name in that folder would not fit, the private folder in the
// platform's own temporary folder. An error when no folder that other starts would look at too
// can be had.
std::expected<download::PrivateTempDir, download::SystemError> socket_folder(
    std::string_view socket_name) {
  using download::PrivateTempDir;
  using download::SystemError;
  // What a local socket's name holds (sockaddr_un's sun_path) is 104 bytes on macOS and 108 on
  // Linux, the final zero byte included: the smaller for both.
  constexpr std::size_t kSocketPathLimit = 104;
  const auto fits = [socket_name](const fs::path& folder) {
    return folder.native().size() + 1 + socket_name.size() < kSocketPathLimit;
  };
  if (const auto runtime = download::private_runtime_dir()) {
    const fs::path folder = *runtime / "kadron";
    if (fits(folder)) {
      if (auto held = download::ensure_private_folder(folder)) {
        return PrivateTempDir{folder, std::make_shared<const download::UniqueFd>(std::move(*held)),
                              std::nullopt};
      }
    }
  }
  auto folder = download::private_temp_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (folder->this_process_only) {
    // No other start would look there.
    return std::unexpected(SystemError::with_message(
        "the usual temporary folder cannot be used: " + *folder->usual_refused));
  }
  if (fits(folder->path)) return folder;
  // A long temporary folder: the private folder in the platform's own instead.
  auto short_folder = download::private_folder_in_system_temp();
  if (short_folder && !fits(short_folder->path)) {
    return std::unexpected(SystemError::with_message(
        download::path_display(short_folder->path) + ": too long a path for a local socket"));
  }
  return short_folder;
}

}  // namespace

std::expected<std::filesystem::path, QString> SingleInstance::default_socket_path() {
  auto folder = socket_folder(kSocketName);
  if (!folder) return std::unexpected(QString::fromStdString(folder.error().text()));
  return folder->path / kSocketName;
}

namespace {

using Role = SingleInstance::Role;

// A lock file beside the socket: the socket's path and `suffix`.
fs::path beside(const fs::path& socket_path, const char* suffix) {
  fs::path path = socket_path;
  path += suffix;
  return path;
}

// Asks the instance whose socket stands at `socket_path` to take this start. A role when it did,
// refused the link, or lives but is slow (it keeps its socket and gets the request when it can);
// none when it is gone, nobody holding its life lock (`life`, at `life_path`): its socket is ours
// to take over. An error when this start cannot tell.
std::expected<std::optional<Role>, QString> ask_running_instance(
    const fs::path& socket_path, int life, const fs::path& life_path, const InstanceLimits& limits,
    const std::optional<std::string>& link) {
  Request request(socket_path, request_for(link));
  const auto answered = [](const Attempt& attempt) -> std::optional<Role> {
    if (attempt.answer == Answer::Answered) return Role::HandedOver;
    if (attempt.answer == Answer::Refused) return Role::Refused;
    return std::nullopt;
  };
  Attempt attempt = request.wait(limits.answer);
  if (const auto role = answered(attempt)) return role;
  if (attempt.answer == Answer::Failed) {
    return std::unexpected(QStringLiteral("%1: %2").arg(path_text(socket_path), attempt.detail));
  }
  auto dead = try_lock(life, life_path);
  if (!dead) return std::unexpected(dead.error());
  if (*dead) return std::nullopt;
  if (attempt.answer == Answer::NoListener) {
    return std::unexpected(QStringLiteral("a running instance holds %1 but does not listen at %2")
                               .arg(path_text(life_path), path_text(socket_path)));
  }
  // Alive, only slow: the answer is waited for a while longer.
  attempt = request.wait(limits.busy);
  return answered(attempt).value_or(Role::Unanswered);
}

// Removes the socket an ended instance left at `socket_path`, but only while it is still the one
// `seen` there.
std::expected<void, QString> remove_left_socket(const fs::path& socket_path, const Standing& seen) {
  const auto now = look_at(socket_path);
  if (!now) return std::unexpected(now.error());
  if (now->found == Found::Nothing) return {};
  if (now->found != Found::OurSocket || now->device != seen.device || now->inode != seen.inode) {
    return std::unexpected(
        QStringLiteral("%1 was replaced while it was tried").arg(path_text(socket_path)));
  }
  if (!QLocalServer::removeServer(path_text(socket_path))) {
    return std::unexpected(QStringLiteral("%1 cannot be removed").arg(path_text(socket_path)));
  }
  return {};
}

// With no socket at `socket_path`, no live instance may hold the life lock either.
std::expected<void, QString> no_instance_lives(const fs::path& socket_path, int life,
                                               const fs::path& life_path) {
  auto free = try_lock(life, life_path);
  if (!free) return std::unexpected(free.error());
  if (!*free) {
    return std::unexpected(QStringLiteral("a running instance holds %1 but has no socket at %2")
                               .arg(path_text(life_path), path_text(socket_path)));
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<SingleInstance>, QString> SingleInstance::claim(
    const std::filesystem::path& socket_path, Limits limits,
    const std::optional<std::string>& link) {
  // Starts at the same time take turns from here on.
  const auto turn = take_turn(beside(socket_path, kLockSuffix), limits.turn);
  if (!turn) return std::unexpected(turn.error());
  const fs::path life_path = beside(socket_path, kLifeLockSuffix);
  auto life = open_lock_file(life_path);
  if (!life) return std::unexpected(life.error());

  const auto standing = look_at(socket_path);
  if (!standing) return std::unexpected(standing.error());
  switch (standing->found) {
    case Found::NotOurs:
      return std::unexpected(
          QStringLiteral("%1 is not a socket of ours").arg(path_text(socket_path)));
    case Found::OurSocket: {
      const auto asked = ask_running_instance(socket_path, life->get(), life_path, limits, link);
      if (!asked) return std::unexpected(asked.error());
      if (*asked) return std::unique_ptr<SingleInstance>(new SingleInstance(**asked, socket_path));
      if (auto removed = remove_left_socket(socket_path, *standing); !removed) {
        return std::unexpected(removed.error());
      }
      break;
    }
    case Found::Nothing:
      if (auto free = no_instance_lives(socket_path, life->get(), life_path); !free) {
        return std::unexpected(free.error());
      }
      break;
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
      wait_for_line(peer);
      serve(peer);
    }
  });
  server_ = std::move(server);
  if (const auto standing = look_at(socket_path_); standing && standing->found == Found::OurSocket) {
    device_ = standing->device;
    inode_ = standing->inode;
  }
  if (!watch_) {
    // Qt closes the server, and removes its socket, when accepting a connection fails (no
    // descriptor left, say): from then on a later start would find nobody and open a second
    // window. The server listens again, unless something else stands at the path by then.
    watch_ = std::make_unique<QTimer>();
    watch_->setInterval(kWatchMs);
    QObject::connect(watch_.get(), &QTimer::timeout, watch_.get(), [this] {
      if (!server_ || server_->isListening()) return;
      const auto standing = look_at(socket_path_);
      if (!standing || standing->found != Found::Nothing) return;
      server_.release()->deleteLater();
      (void)listen();
    });
    watch_->start();
  }
  return {};
}

void SingleInstance::wait_for_line(QLocalSocket* peer) {
  std::erase_if(waiting_, [](const QPointer<QLocalSocket>& held) {
    return held.isNull() || held->state() != QLocalSocket::ConnectedState;
  });
  while (waiting_.size() >= kWaitingLimit) {
    QPointer<QLocalSocket> oldest = waiting_.front();
    waiting_.erase(waiting_.begin());
    if (oldest) oldest->abort();
  }
  waiting_.emplace_back(peer);
}

void SingleInstance::serve(QLocalSocket* peer) {
  if (!peer->canReadLine()) {
    if (peer->bytesAvailable() >= kRequestLimit) peer->abort();
    return;
  }
  const QByteArray line = peer->readLine(kRequestLimit + 1);
  std::erase(waiting_, QPointer<QLocalSocket>(peer));
  if (line == QByteArray(kActivate)) {
    // The answer goes first, so the later start ends without waiting for the window.
    peer->write(kOk);
    peer->flush();
    peer->disconnectFromServer();
    if (on_request_) {
      (void)on_request_(std::nullopt);
    } else {
      pending_ = true;
    }
    return;
  }
  if (!line.startsWith(kOpen) || !line.endsWith('\n')) {
    peer->abort();
    return;
  }
  // Checked here again: the peer is any process of this user's.
  const auto link = text::link_from_outside(
      std::string_view(line.constData() + sizeof kOpen - 1, line.size() - sizeof kOpen),
      text::LinkOrigin::Given);
  if (!link) {
    peer->abort();
    return;
  }
  if (!on_request_) {
    pending_links_.emplace_back(QPointer<QLocalSocket>(peer), *link);
    return;
  }
  take_link(peer, *link);
}

void SingleInstance::take_link(QLocalSocket* peer, const std::string& link) {
  const bool taken = on_request_(link);
  if (peer == nullptr) return;
  peer->write(taken ? kOk : kBusy);
  peer->flush();
  peer->disconnectFromServer();
}

void SingleInstance::set_request_handler(RequestHandler on_request) {
  on_request_ = std::move(on_request);
  if (!on_request_) return;
  if (pending_) {
    pending_ = false;
    (void)on_request_(std::nullopt);
  }
  for (auto& [peer, link] : std::exchange(pending_links_, {})) take_link(peer.data(), link);
}

void SingleInstance::set_activation_handler(std::function<void()> on_activate) {
  if (!on_activate) {
    set_request_handler(nullptr);
    return;
  }
  set_request_handler([on_activate = std::move(on_activate)](const std::optional<std::string>&) {
    on_activate();
    return true;
  });
}

}  // namespace kadr::shell
