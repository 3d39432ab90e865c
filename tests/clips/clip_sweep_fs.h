// A clip folder over a real directory whose operations can be made to fail or to wait: names that
// report "open in another program" or another error on Remove, Rename, Recover or FixAccess, a
// listing error, and latches
// that hold List or Stat until the test lets them go (to act while a sweep is inside them).
// It is a pin, so it can stand in for a chosen folder as well as for the default one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "clips/clip_writer.h"
#include "clipstore/clip_pin.h"

namespace cliptest {

class sweepFaultFS final : public krv::clipPin {
 public:
  explicit sweepFaultFS(std::string dir) : real_(std::move(dir), krv::recoverClipFile) {}

  const std::string& dir() const { return real_.dir(); }

  // Faults, by file name.
  void busyOn(const std::string& op, const std::string& name) {
    std::lock_guard lk(mu_);
    busy_[op].insert(name);
  }
  // Any other failure of op on the name.
  void failOn(const std::string& op, const std::string& name, krv::Error e) {
    std::lock_guard lk(mu_);
    fails_[op].insert_or_assign(name, std::move(e));
  }
  void clearBusy() {
    std::lock_guard lk(mu_);
    busy_.clear();
    fails_.clear();
  }
  void listFails(std::optional<krv::Error> e) {
    std::lock_guard lk(mu_);
    listErr_ = std::move(e);
  }
  int calls(const std::string& op) {
    std::lock_guard lk(mu_);
    return calls_[op];
  }

  // Holds the next calls of op ("List" after reading, "Stat" before) until `resume(op)`.
  void pause(const std::string& op) {
    std::lock_guard lk(mu_);
    paused_.insert(op);
  }
  // Waits until a call of op is held; false after d.
  bool waitHeld(const std::string& op, std::chrono::milliseconds d = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return held_[op] > 0; });
  }
  void resume(const std::string& op) {
    std::lock_guard lk(mu_);
    paused_.erase(op);
    cv_.notify_all();
  }

  krv::Result<std::unique_ptr<krv::clipWritable>> Create(std::string_view n) override { return real_.Create(n); }
  krv::Status FixAccess(std::string_view n) override {
    count("FixAccess");
    if (auto e = failure("FixAccess", n)) return krv::fail(*e);
    return real_.FixAccess(n);
  }
  krv::Result<std::vector<krv::clipEnt>> List() override {
    count("List");
    {
      std::lock_guard lk(mu_);
      if (listErr_) return krv::fail(*listErr_);
    }
    auto r = real_.List();
    hold("List");
    return r;
  }
  krv::Result<krv::clipFD> Open(std::string_view n) override { return real_.Open(n); }
  krv::Result<krv::clipRecovered> Recover(std::string_view n) override {
    count("Recover");
    if (isBusy("Recover", n)) return krv::fail(krv::errClipBusy);
    if (auto e = failure("Recover", n)) return krv::fail(*e);
    return real_.Recover(n);
  }
  krv::Status Remove(std::string_view n) override {
    count("Remove");
    if (isBusy("Remove", n)) return krv::fail(krv::errClipBusy);
    if (auto e = failure("Remove", n)) return krv::fail(*e);
    return real_.Remove(n);
  }
  krv::Status Rename(std::string_view a, std::string_view b) override {
    count("Rename");
    if (isBusy("Rename", a)) return krv::fail(krv::errClipBusy);
    if (auto e = failure("Rename", a)) return krv::fail(*e);
    return real_.Rename(a, b);
  }
  krv::Result<krv::clipEnt> Stat(std::string_view n) override {
    count("Stat");
    hold("Stat");
    return real_.Stat(n);
  }
  void Close() override {}
  krv::clipPinInfo Info() const override { return {}; }
  std::optional<krv::Error> Recheck() override { return std::nullopt; }

 private:
  void count(const std::string& op) {
    std::lock_guard lk(mu_);
    calls_[op]++;
  }
  bool isBusy(const std::string& op, std::string_view n) {
    std::lock_guard lk(mu_);
    auto it = busy_.find(op);
    return it != busy_.end() && it->second.count(std::string(n));
  }
  std::optional<krv::Error> failure(const std::string& op, std::string_view n) {
    std::lock_guard lk(mu_);
    auto it = fails_.find(op);
    if (it == fails_.end()) return std::nullopt;
    auto f = it->second.find(std::string(n));
    if (f == it->second.end()) return std::nullopt;
    return f->second;
  }
  void hold(const std::string& op) {
    std::unique_lock lk(mu_);
    if (!paused_.count(op)) return;
    held_[op]++;
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !paused_.count(op); });
    held_[op]--;
  }

  krv::pathFS real_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::set<std::string>> busy_;
  std::map<std::string, std::map<std::string, krv::Error>> fails_;
  std::map<std::string, int> calls_, held_;
  std::set<std::string> paused_;
  std::optional<krv::Error> listErr_;
};

}  // namespace cliptest
