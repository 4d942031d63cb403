// Child-side reporting over the pipe to the parent.
#include "host/check/probe.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace ccdcheck {

double BaseLimitS(CallKind kind) noexcept {
  switch (kind) {
    case CallKind::kPoll: return 0.1;
    case CallKind::kCall: return 1.0;
    case CallKind::kDelay: return 10.0;
  }
  return 1.0;
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, s < 10.0 ? "%.2f s" : "%.1f s", s);
  return text;
}

Probe::Probe(int channelFd, CheckContext context)
    : channel_(channelFd), context_(std::move(context)), origin_(std::chrono::steady_clock::now()) {}

double Probe::LimitS(CallKind kind) const noexcept { return BaseLimitS(kind) * context_.timeScale; }

double Probe::Now() const noexcept {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count();
}

void Probe::SleepMs(int ms) const noexcept {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double Probe::BeginCall(const char* operation, CallKind kind) {
  Send(kMsgCall, Str(static_cast<long>(LimitS(kind) * 1000.0), ' ', operation));
  return Now();
}

void Probe::EndCall(const char* operation, CallKind kind, double start) {
  const double took = Now() - start;
  Send(kMsgReturn, "");
  if (took > LimitS(kind)) {
    Fail(Str(operation, " took ", Seconds(took), "; it must answer within ", Seconds(LimitS(kind))));
  }
}

void Probe::Step(const std::string& what) { Send(kMsgStep, what); }

void Probe::Warn(const std::string& why) { warnings_.push_back(why); }

void Probe::Fail(const std::string& why) { Conclude("FAIL", why); }

void Probe::Skip(const std::string& why) { Conclude("SKIP", why); }

void Probe::Finish(const std::string& passReason) {
  if (warnings_.empty()) Conclude("PASS", passReason);
  std::string joined;
  for (const std::string& w : warnings_) joined += (joined.empty() ? "" : "; ") + w;
  Conclude("WARN", joined);
}

void Probe::Conclude(const char* verdict, const std::string& reason) {
  Send(kMsgResult, Str(verdict, ' ', reason));
  ::_exit(0);
}

void Probe::Send(char tag, const std::string& payload) {
  std::string line;
  line.reserve(payload.size() + 3);
  line += tag;
  line += ' ';
  for (char c : payload) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  const char* at = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(channel_, at, left);
    if (n < 0 && errno == EINTR) continue;
    // The parent is gone: nobody is left to report to.
    if (n <= 0) ::_exit(1);
    at += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace ccdcheck
