// A check's child process on POSIX: a fork that reports over a pipe, in a
// process group of its own so that whatever it starts ends with it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "host/check/checks.h"
#include "host/check/child_process.h"
#include "loader/posix_process.h"

namespace ccdcheck {
namespace {

// The channel's descriptor in the child.
constexpr int kChildChannelFd = 3;

[[noreturn]] void StartInChild(const CheckDef& def, const CheckContext& context, int channel, int output,
                               pid_t parent) {
  ::setpgid(0, 0);
  // Killing the checker must not leave children polling a camera.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  const int devNull = ::open("/dev/null", O_RDONLY);
  if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
  ::dup2(output, STDOUT_FILENO);
  ::dup2(output, STDERR_FILENO);
  ::dup2(channel, kChildChannelFd);
  // Nothing else of the parent's: other children's pipes stay out of reach.
  ::close_range(kChildChannelFd + 1, ~0U, 0);
  RunCheckHere(def, context, kChildChannelFd);
}

// Reads what is there; closes the descriptor at end of file.
void Drain(int& fd, std::string& into) {
  char buffer[8192];
  while (fd >= 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    ::close(fd);
    fd = -1;
  }
}

class ForkedChild final : public ChildProcess {
 public:
  ForkedChild(const CheckDef& def, const CheckContext& context) {
    int channel[2];
    int output[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(channel[0]);
      ::close(channel[1]);
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    // Buffered output would otherwise be written twice, once by each process.
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) StartInChild(def, context, channel[1], output[1], parent);
    ::setpgid(pid_, pid_);
    ::close(channel[1]);
    ::close(output[1]);
    ::fcntl(channel[0], F_SETFL, O_NONBLOCK);
    ::fcntl(output[0], F_SETFL, O_NONBLOCK);
    channel_ = channel[0];
    output_ = output[0];
  }

  ~ForkedChild() override {
    if (!end_) {
      Kill();
      Ended(true);
    }
    for (int fd : {channel_, output_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Read(std::string& channel, std::string& output) override {
    Drain(channel_, channel);
    Drain(output_, output);
  }

  std::optional<ChildEnd> Ended(bool wait) override {
    if (end_) return end_;
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
    if (reaped != pid_) return std::nullopt;
    // Whatever the child started lives in its process group; none of it outlives the check.
    ::kill(-pid_, SIGKILL);
    ChildEnd end;
    if (WIFSIGNALED(status)) {
      end.crashed = true;
      end.cause = ccdhost::SignalText(WTERMSIG(status));
    } else {
      end.exitStatus = WEXITSTATUS(status);
    }
    end_ = end;
    return end_;
  }

  void Kill() noexcept override {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  int channelFd() const noexcept { return channel_; }
  int outputFd() const noexcept { return output_; }

 private:
  pid_t pid_ = -1;
  int channel_ = -1;
  int output_ = -1;
  std::optional<ChildEnd> end_;
};

}  // namespace

std::unique_ptr<ChildProcess> StartChild(const CheckDef& def, const CheckContext& context) {
  return std::make_unique<ForkedChild>(def, context);
}

void WaitForChildren(const std::vector<ChildProcess*>& children, int ms) {
  std::vector<pollfd> fds;
  for (ChildProcess* c : children) {
    const auto* child = static_cast<const ForkedChild*>(c);
    if (child->channelFd() >= 0) fds.push_back({child->channelFd(), POLLIN, 0});
    if (child->outputFd() >= 0) fds.push_back({child->outputFd(), POLLIN, 0});
  }
  ::poll(fds.data(), fds.size(), ms);
}

bool WriteToParent(int channel, const char* data, size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(channel, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void RunChildIfAsked(int, char**) {}

}  // namespace ccdcheck
