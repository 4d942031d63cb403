// The worker and its module host process against the real module and the
// checker's broken cameras: frames, refusals, aborts, guide moves, run options,
// crashes and hangs, with every result collected when its notify callback
// wakes the test. On Linux and, under Wine, on Windows.
#include "engine/module_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loader/windows_process.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#endif

namespace ccdengine {
namespace {

using Kind = WorkerEvent::Kind;
using Clock = std::chrono::steady_clock;

constexpr int32_t kWidth = 768, kHeight = 512;
// ccdsim's brightest star, amplitude 2048 at column 512, row 384.
constexpr int32_t kStarX = 512, kStarY = 384;
constexpr uint16_t kStarPeak = 2048;
// Generous: a result comes as soon as the module gives it.
constexpr auto kWait = std::chrono::seconds(60);

class ModuleWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = std::make_unique<ccdhost::LoadedModule>(CCDSIM_MODULE_PATH);
    ASSERT_TRUE(module_->ok()) << module_->error();
    worker_ = MakeWorker();
  }
  void TearDown() override {
    worker_.reset();
#if !defined(_WIN32)
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
#endif
  }

  // Wakes the collector below, as the driver's event loop is woken.
  std::function<void()> Notifier() {
    return [this] {
#if !defined(_WIN32)
      if (pipe_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(pipe_[1], &byte, 1);
        return;
      }
#endif
      {
        std::lock_guard lock(wakeMutex_);
        woken_ = true;
      }
      wake_.notify_one();
    };
  }

  // On POSIX run twice by CTest: once with the module host writing to the
  // collector's pipe itself, as the INDI driver has it.
  std::unique_ptr<ModuleWorker> MakeWorker() {
#if !defined(_WIN32)
    if (std::getenv("CCDSIM_ENGINE_WAKE_THROUGH") != nullptr && pipe_[0] < 0 &&
        ::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      ADD_FAILURE() << "cannot make the collector's pipe";
    }
    auto worker = std::make_unique<ModuleWorker>(Notifier());
    if (pipe_[1] >= 0) worker->WakeThrough(pipe_[1]);
    return worker;
#else
    return std::make_unique<ModuleWorker>(Notifier());
#endif
  }

  // Until woken, or 100 ms.
  void AwaitWake() {
#if !defined(_WIN32)
    if (pipe_[0] >= 0) {
      pollfd fd{pipe_[0], POLLIN, 0};
      ::poll(&fd, 1, 100);
      char bytes[64];
      while (::read(pipe_[0], bytes, sizeof bytes) > 0) {
      }
      return;
    }
#endif
    std::unique_lock lock(wakeMutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return woken_; });
    woken_ = false;
  }

  void Connect(int16_t noise = 0, std::optional<RunOptionValues> run = std::nullopt) {
    SensorInfo sensor;
    std::string error;
    ASSERT_TRUE(worker_->Connect(*module_, ConnectOptionValues{noise, 0}, run, sensor, error)) << error;
    EXPECT_EQ(sensor.width, kWidth);
    EXPECT_EQ(sensor.height, kHeight);
    EXPECT_DOUBLE_EQ(sensor.pixelWidth, 9.0);
  }

  static ExposureJob Job(Readout readout = Readout::Immediate, uint32_t hundredths = 1) {
    ExposureJob job;
    job.hundredths = hundredths;
    job.width = kWidth;
    job.height = kHeight;
    job.readout = readout;
    return job;
  }

  // Collects events, as the event loop does on the pipe, until one of `kind` arrives.
  WorkerEvent WaitFor(Kind kind) {
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      AwaitWake();
      for (WorkerEvent& event : worker_->TakeEvents()) seen_.push_back(std::move(event));
      for (size_t i = 0; i < seen_.size(); ++i) {
        if (seen_[i].kind != kind) continue;
        WorkerEvent found = std::move(seen_[i]);
        before_.insert(before_.end(), std::make_move_iterator(seen_.begin()),
                       std::make_move_iterator(seen_.begin() + static_cast<std::ptrdiff_t>(i)));
        seen_.erase(seen_.begin(), seen_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return found;
      }
    }
    ADD_FAILURE() << "no event of kind " << static_cast<int>(kind);
    return {};
  }

  // The brightest pixel's column.
  static int32_t StarColumn(const WorkerEvent& frame) {
    size_t best = 0;
    for (size_t i = 0; i < frame.pixels.size(); ++i) {
      if (frame.pixels[i] > frame.pixels[best]) best = i;
    }
    return static_cast<int32_t>(best % static_cast<size_t>(frame.width));
  }

  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool woken_ = false;
#if !defined(_WIN32)
  int pipe_[2] = {-1, -1};  // with CCDSIM_ENGINE_WAKE_THROUGH
#endif
  std::unique_ptr<ccdhost::LoadedModule> module_;
  std::unique_ptr<ModuleWorker> worker_;
  std::vector<WorkerEvent> seen_;
  std::vector<WorkerEvent> before_;  // events that came before the last one waited for
};

TEST_F(ModuleWorkerTest, ImmediateFrameHasTheStar) {
  Connect();
  worker_->StartExposure(Job());
  const WorkerEvent frame = WaitFor(Kind::FrameReady);
  ASSERT_EQ(frame.pixels.size(), size_t{kWidth} * kHeight);
  EXPECT_EQ(frame.pixels[size_t{kStarY} * kWidth + kStarX], kStarPeak);
  for (const WorkerEvent& e : before_) EXPECT_NE(e.kind, Kind::ReadoutPercent);
}

TEST_F(ModuleWorkerTest, SimulatedReadoutZeroesTimeLeftThenReportsEachNewPercentOnce) {
  Connect();
  worker_->StartExposure(Job(Readout::Simulated));
  const WorkerEvent frame = WaitFor(Kind::FrameReady);
  EXPECT_EQ(frame.pixels[size_t{kStarY} * kWidth + kStarX], kStarPeak);
  std::vector<int32_t> percents;
  bool zeroLeftFirst = false;
  for (const WorkerEvent& e : before_) {
    if (e.kind == Kind::ExposureLeft && e.secondsLeft == 0 && percents.empty()) zeroLeftFirst = true;
    if (e.kind == Kind::ReadoutPercent) percents.push_back(e.percent);
  }
  // The base class showed 1 s left at the start; reading must not keep showing it.
  EXPECT_TRUE(zeroLeftFirst);
  ASSERT_GT(percents.size(), 5u);
  for (size_t i = 1; i < percents.size(); ++i) EXPECT_GT(percents[i], percents[i - 1]);
}

TEST_F(ModuleWorkerTest, RefusedSubframeComesBackWithTheCode) {
  Connect();
  ExposureJob job = Job();
  job.x = 700;
  job.width = 100;
  worker_->StartExposure(job);
  EXPECT_EQ(WaitFor(Kind::ExposureRefused).code, ErrBadSubframe);
  worker_->StartExposure(Job());
  EXPECT_EQ(WaitFor(Kind::FrameReady).pixels.size(), size_t{kWidth} * kHeight);
}

TEST_F(ModuleWorkerTest, AbortedExposureGivesNoFrame) {
  Connect();
  ExposureJob first = Job(Readout::Immediate, 60 * 100);
  first.id = 1;
  worker_->StartExposure(first);
  worker_->AbortExposure();
  ExposureJob second = Job();
  second.id = 2;
  second.width = 10;
  second.height = 10;
  worker_->StartExposure(second);
  const WorkerEvent frame = WaitFor(Kind::FrameReady);
  EXPECT_EQ(frame.exposure, 2u);
  EXPECT_EQ(frame.width, 10);
  for (const WorkerEvent& e : before_) EXPECT_NE(e.kind, Kind::FrameReady);
}

TEST_F(ModuleWorkerTest, GuideMoveShiftsTheNextFrame) {
  Connect();
  worker_->GuideMove(GuideAxis::WestEast, -500, 0, 500);
  const WorkerEvent moved = WaitFor(Kind::GuideMoved);
  EXPECT_EQ(moved.code, ResultOk);
  EXPECT_EQ(moved.axis, GuideAxis::WestEast);
  EXPECT_EQ(moved.pulseMs, 500u);
  worker_->StartExposure(Job());
  EXPECT_EQ(StarColumn(WaitFor(Kind::FrameReady)), kStarX - 10);  // 0.02 px per unit
}

TEST_F(ModuleWorkerTest, DelayRunOptionHoldsTheExposure) {
  Connect(0, RunOptionValues{1});
  const auto start = Clock::now();
  worker_->StartExposure(Job());
  WaitFor(Kind::FrameReady);
  // WaitDelay's 500 ms come first: a lower bound holds on any machine.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(ModuleWorkerTest, DisconnectDuringAnExposureAndConnectAgain) {
  Connect();
  worker_->StartExposure(Job(Readout::Simulated, 60 * 100));
  worker_->Disconnect();
  EXPECT_FALSE(worker_->connected());
  Connect(1);
  worker_->StartExposure(Job());
  const WorkerEvent frame = WaitFor(Kind::FrameReady);
  // Noise on now: most of the background is no longer zero.
  const auto lit = std::count_if(frame.pixels.begin(), frame.pixels.end(), [](uint16_t p) { return p != 0; });
  EXPECT_GT(static_cast<size_t>(lit), frame.pixels.size() / 2);
}

#ifdef CCDSIM_CAMERA_CHUNK_ZERO
// A module whose readout of a tiny subframe never ends must not hold the
// worker: the frame fails with the reason, and the next one still comes.
TEST_F(ModuleWorkerTest, ReadoutThatNeverEndsFailsTheFrameOnly) {
  worker_.reset();
  module_ = std::make_unique<ccdhost::LoadedModule>(CCDSIM_CAMERA_CHUNK_ZERO);
  ASSERT_TRUE(module_->ok()) << module_->error();
  worker_ = MakeWorker();
  SensorInfo sensor;
  std::string error;
  ASSERT_TRUE(worker_->Connect(*module_, ConnectOptionValues{0, 0}, std::nullopt, sensor, error)) << error;
  for (Readout readout : {Readout::Immediate, Readout::Simulated}) {
    SCOPED_TRACE(readout == Readout::Immediate ? "immediate" : "simulated");
    ExposureJob tiny = Job(readout);
    tiny.id = 1;
    tiny.width = 1;
    tiny.height = 1;
    worker_->StartExposure(tiny);
    const WorkerEvent failed = WaitFor(Kind::ReadoutFailed);
    EXPECT_EQ(failed.exposure, 1u);
    EXPECT_NE(failed.reason.find("ReadImage never reported the frame done"), std::string::npos) << failed.reason;
    ExposureJob whole = Job(readout);
    whole.id = 2;
    whole.width = sensor.width;
    whole.height = sensor.height;
    worker_->StartExposure(whole);
    const WorkerEvent frame = WaitFor(Kind::FrameReady);
    EXPECT_EQ(frame.exposure, 2u);
    EXPECT_EQ(frame.pixels.size(), static_cast<size_t>(sensor.width) * static_cast<size_t>(sensor.height));
  }
}
#endif

#ifdef CCDSIM_CAMERA_CRASH_READING
// A module that crashes or hangs in a call costs its own process only: the
// exposure fails naming the call, the connection is lost, Disconnect answers,
// and a good module then gives a good frame.
#if defined(_WIN32)
constexpr const char* kCrashInReadImage = "the module crashed in ReadImage (access violation, 0xC0000005)";
#else
// Under the sanitizers the null store is their report and an exit, not a signal.
// The camera raises SIGSEGV itself, so no sanitizer turns the crash into an exit.
constexpr const char* kCrashInReadImage = "the module crashed in ReadImage (SIGSEGV)";
#endif

struct LostCase {
  const char* name;
  const char* module;
  int32_t height;  // hang_odd_rows hangs on an odd height
  const char* reason;
};

class ModuleLostTest : public ModuleWorkerTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(ModuleLostTest, ExposureFailsConnectionEndsAndAGoodModuleWorksAfter) {
  const LostCase& c = GetParam();
  SensorInfo sensor;
  std::string error;
  ASSERT_TRUE(worker_->Connect(std::string(c.module), ConnectOptionValues{0, 0}, std::nullopt, sensor, error)) << error;
  ExposureJob job = Job();
  job.id = 7;
  job.width = sensor.width;
  job.height = c.height;
  worker_->StartExposure(job);
  const WorkerEvent failed = WaitFor(Kind::ReadoutFailed);
  EXPECT_EQ(failed.exposure, 7u);
  EXPECT_NE(failed.reason.find(c.reason), std::string::npos) << failed.reason;
  const WorkerEvent lost = WaitFor(Kind::ModuleLost);
  EXPECT_EQ(lost.reason, failed.reason);
  EXPECT_FALSE(worker_->connected());
  // Commands to a lost module are dropped, not a crash of the driver.
  worker_->AbortExposure();
  worker_->GuideMove(GuideAxis::NorthSouth, 1, 1, 10);
  worker_->Disconnect();
  Connect();
  worker_->StartExposure(Job());
  EXPECT_EQ(WaitFor(Kind::FrameReady).pixels[size_t{kStarY} * kWidth + kStarX], kStarPeak);
}

INSTANTIATE_TEST_SUITE_P(
    BrokenCameras, ModuleLostTest,
    ::testing::Values(LostCase{"crash", CCDSIM_CAMERA_CRASH_READING, 48, kCrashInReadImage},
                      LostCase{"hang", CCDSIM_CAMERA_HANG_ODD_ROWS, 47,
                               "ReadImage did not return within 2.0 s; the module's process was killed"}),
    [](const ::testing::TestParamInfo<LostCase>& p) { return std::string(p.param.name); });

TEST_F(ModuleWorkerTest, DisconnectAnswersWhileACallHangs) {
  SensorInfo sensor;
  std::string error;
  ASSERT_TRUE(worker_->Connect(std::string(CCDSIM_CAMERA_HANG_ODD_ROWS), ConnectOptionValues{0, 0}, std::nullopt,
                               sensor, error))
      << error;
  ExposureJob job = Job();
  job.width = sensor.width;
  job.height = 47;
  worker_->StartExposure(job);
  worker_->Disconnect();
  EXPECT_FALSE(worker_->connected());
  Connect();
}

#if !defined(_WIN32)
// The module host's processes, found as the children of any of our threads.
std::vector<pid_t> HostProcesses(pid_t of) {
  std::vector<pid_t> found;
  const std::string tasks = "/proc/" + std::to_string(of) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid = 0; children >> pid;) found.push_back(pid);
  }
  return found;
}

// Gone, or a zombie waiting for whoever inherited it.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(')');
  return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

// A driver that dies while its module hangs in a call takes the module host
// with it: nothing is left to kill it otherwise.
TEST_F(ModuleWorkerTest, TheModuleHostEndsWithItsDriverEvenInAHungCall) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t driver = ::fork();
  ASSERT_GE(driver, 0);
  if (driver == 0) {
    ::close(report[0]);
    auto worker = std::make_unique<ModuleWorker>([] {});
    SensorInfo sensor;
    std::string error;
    if (!worker->Connect(std::string(CCDSIM_CAMERA_HANG_ODD_ROWS), ConnectOptionValues{0, 0}, std::nullopt, sensor,
                         error)) {
      ::_exit(1);
    }
    ExposureJob job;
    job.width = sensor.width;
    job.height = 47;
    worker->StartExposure(job);
    const std::vector<pid_t> hosts = HostProcesses(::getpid());
    const pid_t host = hosts.empty() ? 0 : hosts.front();
    [[maybe_unused]] const ssize_t written = ::write(report[1], &host, sizeof host);
    // Into ReadImage, well before the 2 s after which this driver would end it itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t host = 0;
  ASSERT_EQ(::read(report[0], &host, sizeof host), static_cast<ssize_t>(sizeof host));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(driver, &status, 0), driver);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_GT(host, 0);
  const auto deadline = Clock::now() + kWait;
  while (!Ended(host) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Ended(host)) << "module host " << host << " outlived its driver";
  // Left behind it would hold the test's output open for an hour.
  if (!Ended(host)) ::kill(host, SIGKILL);
}
#else
// Set for the copy of this test that plays the driver.
constexpr const char* kDriverVariable = "CCDSIM_ENGINE_TEST_DRIVER";
constexpr const char* kHostLine = "module host ";

// The module host this process started.
DWORD HostProcess() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  DWORD found = 0;
  for (BOOL more = ::Process32First(snapshot, &entry); more && found == 0; more = ::Process32Next(snapshot, &entry)) {
    if (entry.th32ParentProcessID == ::GetCurrentProcessId() && _stricmp(entry.szExeFile, "ccdsim-module-host.exe") == 0) {
      found = entry.th32ProcessID;
    }
  }
  ::CloseHandle(snapshot);
  return found;
}

// A driver that dies while its module hangs in a call takes the module host
// with it, through the job it put the host in: this test starts itself again
// as that driver, which ends abruptly in the hung call.
TEST_F(ModuleWorkerTest, TheModuleHostEndsWithItsDriverEvenInAHungCall) {
  if (std::getenv(kDriverVariable) != nullptr) {
    SensorInfo sensor;
    std::string error;
    ASSERT_TRUE(worker_->Connect(std::string(CCDSIM_CAMERA_HANG_ODD_ROWS), ConnectOptionValues{0, 0}, std::nullopt,
                                 sensor, error))
        << error;
    ExposureJob job;
    job.width = sensor.width;
    job.height = 47;
    worker_->StartExposure(job);
    std::printf("%s%lu\n", kHostLine, static_cast<unsigned long>(HostProcess()));
    std::fflush(stdout);
    // Into ReadImage, well before the 2 s after which this driver would end it itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::TerminateProcess(::GetCurrentProcess(), 0);
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  std::string command = ccdhost::QuoteArgument(ccdhost::ThisExecutable()) + " " +
                        ccdhost::QuoteArgument("--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()
                                                                                   ->current_test_info()
                                                                                   ->test_suite_name()) +
                                               "." + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writeEnd;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION driver{};
  ::SetEnvironmentVariableA(kDriverVariable, "1");
  const BOOL started =
      ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &driver);
  ::SetEnvironmentVariableA(kDriverVariable, nullptr);
  ::CloseHandle(writeEnd);
  ASSERT_TRUE(started) << ::GetLastError();
  ::CloseHandle(driver.hThread);
  // The host inherits the driver's output too: read up to its line, not to the end.
  std::string output;
  DWORD hostId = 0;
  for (char c = 0; hostId == 0;) {
    DWORD n = 0;
    if (!::ReadFile(readEnd, &c, 1, &n, nullptr) || n == 0) break;
    output += c;
    const size_t at = output.find(kHostLine);
    if (c == '\n' && at != std::string::npos) hostId = std::strtoul(output.c_str() + at + std::strlen(kHostLine), nullptr, 10);
  }
  ::CloseHandle(readEnd);
  ASSERT_NE(hostId, 0u) << output;
  // Opened before the driver ends, so the id cannot be another's by then.
  const HANDLE host = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, hostId);
  ASSERT_NE(host, nullptr) << ::GetLastError();
  EXPECT_EQ(::WaitForSingleObject(driver.hProcess, static_cast<DWORD>(kWait / std::chrono::milliseconds(1))), WAIT_OBJECT_0);
  ::CloseHandle(driver.hProcess);
  const bool ended = ::WaitForSingleObject(host, static_cast<DWORD>(kWait / std::chrono::milliseconds(1))) == WAIT_OBJECT_0;
  EXPECT_TRUE(ended) << "module host " << hostId << " outlived its driver";
  // Left behind it would hold the test's output open for an hour.
  if (!ended) ::TerminateProcess(host, 1);
  ::CloseHandle(host);
}
#endif

// Wine swallows a fault in a DLL's initialisation: there, the module that
// crashes while loading is one whose NewPlugIn crashes.
#if defined(_WIN32)
constexpr const char* kCrashWhileLoading = "the module crashed in NewPlugIn (illegal instruction, 0xC000001D)";
#else
constexpr const char* kCrashWhileLoading = "the module crashed in loading the module (SIGSEGV)";
#endif

TEST_F(ModuleWorkerTest, AModuleThatCrashesWhileLoadingLeavesTheCallerUp) {
  ccdhost::DescriptionInfo description;
  std::string error;
  EXPECT_FALSE(DescribeModule(CCDSIM_CAMERA_CRASH_ON_LOAD, description, error));
  EXPECT_EQ(error, kCrashWhileLoading);
  SensorInfo sensor;
  EXPECT_FALSE(worker_->Connect(std::string(CCDSIM_CAMERA_CRASH_ON_LOAD), ConnectOptionValues{0, 0}, std::nullopt,
                                sensor, error));
  EXPECT_EQ(error, kCrashWhileLoading);
  EXPECT_FALSE(worker_->connected());
  ASSERT_TRUE(DescribeModule(CCDSIM_MODULE_PATH, description, error)) << error;
  EXPECT_FALSE(description.cameraName.empty());
  ASSERT_TRUE(DescribeModule(CCDSIM_CAMERA_NONE, description, error)) << error;
  EXPECT_FALSE(description.connectOptions.empty());
}

TEST_F(ModuleWorkerTest, DescribeGivesTheLoadersReasonForAFileThatIsNoModule) {
  ccdhost::DescriptionInfo description;
  std::string error;
  EXPECT_FALSE(DescribeModule("/nonexistent/ccdsim.so", description, error));
  EXPECT_NE(error.find("cannot open module '/nonexistent/ccdsim.so'"), std::string::npos) << error;
}

// An exposure the module never ends fails after the tolerance; the
// connection stays and answers.
TEST_F(ModuleWorkerTest, ExposureThatNeverEndsFailsAfterTheTolerance) {
  SensorInfo sensor;
  std::string error;
  ASSERT_TRUE(worker_->Connect(std::string(CCDSIM_CAMERA_EXPOSING_FOREVER), ConnectOptionValues{0, 0}, std::nullopt,
                               sensor, error))
      << error;
  ExposureJob job = Job();
  job.id = 3;
  job.width = sensor.width;
  job.height = sensor.height;
  worker_->StartExposure(job);
  const WorkerEvent failed = WaitFor(Kind::ReadoutFailed);
  EXPECT_EQ(failed.exposure, 3u);
  EXPECT_NE(failed.reason.find("still exposing"), std::string::npos) << failed.reason;
  EXPECT_TRUE(worker_->connected());
  worker_->GuideMove(GuideAxis::WestEast, 1, 0, 10);
  EXPECT_EQ(WaitFor(Kind::GuideMoved).code, ResultOk);
}
#endif

}  // namespace
}  // namespace ccdengine
