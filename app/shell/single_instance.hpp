#pragma once

#include <sys/types.h>

#include <QLocalSocket>
#include <QPointer>
#include <QString>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "download/descriptor.hpp"
#include "text/link.hpp"

class QLocalServer;
class QTimer;

namespace kadr::shell {

// How long a start waits on others.
struct InstanceLimits {
  // For the running instance's answer before it is asked whether it still lives. A healthy one
  // answers from its event loop within milliseconds.
  std::chrono::milliseconds answer{400};
  // How much longer for an instance that is alive but slow (under load, stopped).
  std::chrono::milliseconds busy{5000};
  // For its turn while another start looks at the socket.
  std::chrono::milliseconds turn{2000};
};

// One window per user: the first start listens on a local socket in the user's private temporary
// folder, and a later start asks it to come forward and then ends, before it builds a window or
// touches the download log.
//
// The protocol is one line each way: the later start writes "activate\n", or "open <link>\n" when
// it was given a link; the running one answers "ok\n" and comes forward, or "busy\n" when it did
// not take the link because a download runs. A link is at most kLinkLimit bytes and is checked
// again by the receiving side with the rule the window's drops follow. The running instance holds
// a lock beside the socket for as long as it lives, so a socket of ours is taken over only when
// nobody answers on it and no live instance holds that lock: one left by an instance that crashed.
// A live instance that is slow to answer keeps its socket and gets the request when it can.
// Anything at the path that is not a socket of ours is never used nor removed.
class SingleInstance {
 public:
  enum class Role {
    Serving,     // this process listens; later starts bring it forward
    HandedOver,  // a running instance took this start over (and its link): end now
    Refused,     // a running instance came forward but did not take the link: end now, say so
    Unanswered,  // a running instance is alive but did not answer in time; it gets the request
                 // when it can: end now, and say so
  };

  using Limits = InstanceLimits;
  // The longest link a later start hands over.
  static constexpr qsizetype kLinkLimit = static_cast<qsizetype>(text::kMaxLinkBytes);
  // Called on the event loop for each later start, with its link if it gave one; answers whether
  // the link was taken (not asked without one).
  using RequestHandler = std::function<bool(const std::optional<std::string>& link)>;

  // Hands over to a live instance listening at `socket_path`, or listens there itself (after
  // removing a socket of ours left by an instance that ended). Starts at the same time take turns
  // through a lock file beside the socket, so exactly one listens and the others hand over to it;
  // a turn not had within `limits.turn` is not waited for. The error says why this process cannot
  // take part; the start then goes on alone.
  // A start given `link` hands it over with the request.
  [[nodiscard]] static std::expected<std::unique_ptr<SingleInstance>, QString> claim(
      const std::filesystem::path& socket_path, Limits limits = {},
      const std::optional<std::string>& link = std::nullopt);

  // The socket's path: a short fixed name in a folder only this user can write to (on Linux the
  // user's runtime folder, else the private temporary folder). An error when that folder is a
  // fresh one made for this process only: no other start would look there.
  [[nodiscard]] static std::expected<std::filesystem::path, QString> default_socket_path();

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  Role role() const noexcept { return role_; }

  // Runs `on_request` on the event loop for each later start. Those that came before the handler
  // was set are delivered now (and answered then), so a start during the window's building is not
  // lost.
  void set_request_handler(RequestHandler on_request);
  // The same for starts that only bring the window forward.
  void set_activation_handler(std::function<void()> on_activate);

 private:
  SingleInstance(Role role, std::filesystem::path socket_path);
  SingleInstance(std::filesystem::path socket_path, download::UniqueFd life_lock);
  [[nodiscard]] std::expected<void, QString> listen();
  // Keeps `peer` among the starts waited for, making room by dropping the oldest silent ones.
  void wait_for_line(QLocalSocket* peer);
  void serve(QLocalSocket* peer);
  void take_link(QLocalSocket* peer, const std::string& link);

  Role role_;
  std::filesystem::path socket_path_;
  // Held by the serving instance for as long as it lives.
  download::UniqueFd life_lock_;
  std::unique_ptr<QLocalServer> server_;
  // Listens again when the server stopped.
  std::unique_ptr<QTimer> watch_;
  // Connected starts that have not sent their line yet, oldest first.
  std::vector<QPointer<QLocalSocket>> waiting_;
  // The socket file this process made, to tell it from one a later start put there.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  RequestHandler on_request_;
  bool pending_ = false;
  // Links that came before the handler was set, with the starts that wait for the answer.
  std::vector<std::pair<QPointer<QLocalSocket>, std::string>> pending_links_;
};

}  // namespace kadr::shell
