// Windows: no module host process yet. The module runs in the driver's process
// on a thread of its own, so the event loop still never waits on it, but a
// module that crashes takes the driver with it and a hung call holds its
// thread (Disconnect then waits on it). The session is the same as on Linux.
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "engine/camera_session.h"
#include "engine/module_worker.h"

namespace ccdengine {

class ModuleProcess {};

struct ModuleWorker::InProcess final : SessionOutput {
  explicit InProcess(ModuleWorker& worker) : owner(worker) {}

  void Post(WorkerEvent event) override { owner.Post(std::move(event)); }
  void Frame(WorkerEvent event, const uint16_t* pixels, size_t count) override {
    {
      // A recycled buffer: no allocation or page faults per frame.
      std::lock_guard lock(owner.mutex_);
      event.pixels.swap(owner.spare_);
    }
    if (pixels != nullptr) {
      event.pixels.assign(pixels, pixels + count);
    } else {
      event.pixels.clear();
    }
    owner.Post(std::move(event));
  }
  void Enter(ModuleCall) noexcept override {}
  void Leave() noexcept override {}

  void Push(const WorkerCommand& command) {
    {
      std::lock_guard lock(mutex);
      commands.push_back(command);
    }
    wake.notify_one();
  }

  void Run() {
    std::unique_lock lock(mutex);
    const auto waiting = [this] { return !commands.empty(); };
    for (;;) {
      if (commands.empty()) {
        if (session.polling()) {
          wake.wait_until(lock, session.nextPoll(), waiting);
        } else {
          wake.wait(lock, waiting);
        }
      }
      if (!commands.empty()) {
        const WorkerCommand command = commands.front();
        commands.pop_front();
        lock.unlock();
        const bool more = session.Handle(command);
        lock.lock();
        if (!more) return;
        continue;
      }
      if (session.polling() && CameraSession::Clock::now() >= session.nextPoll()) {
        lock.unlock();
        session.Poll();
        lock.lock();
      }
    }
  }

  ModuleWorker& owner;
  std::unique_ptr<ccdhost::LoadedModule> module;
  CameraSession session{*this};
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<WorkerCommand> commands;
};

bool DescribeModule(const std::string& path, ccdhost::DescriptionInfo& description, std::string& error) {
  error.clear();
  const ccdhost::LoadedModule module(path);
  if (!module.ok()) {
    error = module.error();
    return false;
  }
  ccdhost::PlugInPtr camera = module.NewCamera();
  if (!camera) {
    error = "NewPlugIn of '" + path + "' returned null";
    return false;
  }
  description = ccdhost::ReadDescription(*camera);
  return true;
}

ModuleWorker::ModuleWorker(std::function<void()> notify) : notify_(std::move(notify)) {}

ModuleWorker::~ModuleWorker() { Disconnect(); }

bool ModuleWorker::Connect(const std::string& path, const ConnectOptionValues& connect,
                           const std::optional<RunOptionValues>& run, SensorInfo& sensor, std::string& error) {
  if (alive_) return true;
  {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  auto local = std::make_unique<InProcess>(*this);
  local->module = std::make_unique<ccdhost::LoadedModule>(path);
  if (!local->module->ok()) {
    error = local->module->error();
    return false;
  }
  std::promise<std::string> opened;
  std::future<std::string> result = opened.get_future();
  InProcess* session = local.get();
  watcher_ = std::thread([session, connect, run, &sensor, &opened] {
    const std::string why = session->session.Open(*session->module, connect, run, sensor);
    opened.set_value(why);
    if (why.empty()) session->Run();
  });
  error = result.get();
  if (!error.empty()) {
    watcher_.join();
    return false;
  }
  inProcess_ = std::move(local);
  alive_ = true;
  return true;
}

void ModuleWorker::Disconnect() {
  if (!inProcess_) return;
  inProcess_->Push(WorkerCommand{});
  if (watcher_.joinable()) watcher_.join();
  inProcess_.reset();
  alive_ = false;
}

void ModuleWorker::Send(const WorkerCommand& command) {
  if (inProcess_) inProcess_->Push(command);
}

// Every event is posted from the thread.
void ModuleWorker::Drain() {}

}  // namespace ccdengine
